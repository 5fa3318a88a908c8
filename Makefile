# Velquin: `make run` sets up and starts the desktop (which starts its sidecar),
# `make serve` a team server over a PostgreSQL cluster kept in .serve/, `make test` sets up and
# passes every test, `make sanitize` passes them under ASan and UBSan. Each
# target installs what it needs first.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
RELEASE_DIR ?= build-release
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
JOBS ?= $(shell nproc)

.PHONY: deps configure build test sanitize fuzz run serve bench clean

deps:
	./scripts/install-deps

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer. The options travel
# through the environment, so the programs the tests start (the sidecar) run under them too.
# Only the system libraries' own leaks are suppressed, by library name (scripts/sanitize/).
SANITIZE_ENV = \
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/sanitize/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS)

# Every reader of outside bytes as a libFuzzer target under ASan and UBSan, built with clang, each
# run for FUZZ_SECONDS (default 300); not part of CI. scripts/run-fuzz says how to replay a finding.
fuzz:
	./scripts/install-deps --fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	./scripts/run-fuzz $(FUZZ_DIR)

# Optimised; the shell starts the sidecar placed beside it. Without a display
# there is no window to show, so the sidecar runs alone in the foreground.
run: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target desktop
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec ./$(RELEASE_DIR)/app/desktop; \
	else \
	  echo "make run: no display found, so the desktop cannot open its window; starting the sidecar alone"; \
	  exec ./$(RELEASE_DIR)/app/velquin; \
	fi

# A team server on this machine, optimised, over a PostgreSQL cluster kept in .serve/ (made on
# first use); scripts/serve says which settings it takes.
serve: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target velquin
	./scripts/serve ./$(RELEASE_DIR)/core/cmd/desktop/velquin

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_DIR) -j $(JOBS)
	./scripts/run-bench $(BENCH_DIR)

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(RELEASE_DIR) $(SANITIZE_DIR) $(FUZZ_DIR)
