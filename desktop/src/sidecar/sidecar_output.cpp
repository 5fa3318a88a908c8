#include "desktop/src/sidecar/sidecar_output.hpp"

#include <cstdio>
#include <thread>

#include "base/http_out.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace velquin::sidecar {

namespace {

constexpr std::string_view kMarker = "PORT:";

std::optional<uint16_t> parse_u16(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::optional<uint16_t> parse_port_line(std::string_view line) {
  // Only the sidecar's own announcement counts: its request log echoes the
  // paths callers send, and "/PORT:1" must not move the port.
  if (!line.starts_with(kMarker)) return std::nullopt;
  std::string_view rest = line.substr(kMarker.size());
  if (auto next = rest.find(kMarker); next != std::string_view::npos) rest = rest.substr(0, next);
  return parse_u16(base::TrimSpace(rest));
}

bool handle_sidecar_stdout_line(SharedSidecarState& state, SidecarRun& run,
                                std::string_view raw_line) {
  const std::string text = base::ToValidUTF8Lossy(raw_line);
  const std::string_view line = base::TrimSpace(text);
  if (line.empty()) return true;
  base::log::PrintLine("[sidecar] " + std::string(line));
  auto port = parse_port_line(line);
  if (!port) return true;
  // The sidecar announces its port once; a later line can only be forged.
  if (run.port) {
    base::log::PrintLine("Ignored Sidecar Port: " + std::to_string(*port) + " (keeping " +
                         std::to_string(*run.port) + ", the port this sidecar announced first)");
    return true;
  }
  base::log::PrintLine("Captured Sidecar Port: " + std::to_string(*port));
  auto held = state.lock();
  if (!held) return false;
  (*held)->port = *port;
  run.port = *port;
  return true;
}

void watch_sidecar_output(SharedSidecarState& state,
                          const std::function<std::optional<OutputEvent>()>& next) {
  SidecarRun run;
  while (auto event = next()) {
    if (event->kind != OutputEvent::Kind::kStdout) continue;
    if (!handle_sidecar_stdout_line(state, run, event->data)) return;
  }
}

base::Result<std::optional<uint16_t>> check_sidecar_port(SharedSidecarState& state) {
  auto held = state.lock();
  if (!held) return base::fail(held.error());
  return (*held)->port;
}

void wait_for_sidecar_port(SharedSidecarState& state,
                           std::chrono::steady_clock::time_point deadline, PortWaitClock now,
                           PortWaitTimer after, std::function<void(base::Result<uint16_t>)> done) {
  auto port = check_sidecar_port(state);
  if (!port) return done(base::fail(port.error()));
  if (*port) return done(**port);
  // Checked after the look: the look at or past the deadline is the last.
  const auto t = now();
  if (t >= deadline) {
    return done(base::fail("Timeout waiting for sidecar port (5s)", base::ErrorKind::kTimeout));
  }
  const auto step = std::min<std::chrono::steady_clock::duration>(kPortPollInterval, deadline - t);
  auto next = after;
  next(step, [&state, deadline, now = std::move(now), after = std::move(after),
              done = std::move(done)]() mutable {
    wait_for_sidecar_port(state, deadline, std::move(now), std::move(after), std::move(done));
  });
}

base::Result<std::optional<uint16_t>> poll_sidecar_port(
    SharedSidecarState& state, std::chrono::steady_clock::time_point deadline) {
  base::Result<std::optional<uint16_t>> out = std::optional<uint16_t>();
  wait_for_sidecar_port(
      state, deadline, [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::duration d, std::function<void()> look) {
        std::this_thread::sleep_for(d);
        look();
      },
      [&](base::Result<uint16_t> r) {
        if (r) {
          out = std::optional<uint16_t>(*r);
        } else if (!r.error().is(base::ErrorKind::kTimeout)) {
          out = std::unexpected(r.error());
        }
      });
  return out;
}

base::Result<uint16_t> get_server_port(SharedSidecarState& state) {
  auto port = poll_sidecar_port(state, std::chrono::steady_clock::now() + kPortWaitLimit);
  if (!port) return base::fail(port.error());
  if (!*port) return base::fail("Timeout waiting for sidecar port (5s)", base::ErrorKind::kTimeout);
  return **port;
}

base::Result<std::string> check_backend_health(SharedSidecarState& state) {
  auto port = check_sidecar_port(state);
  if (!port) return base::fail(port.error());
  if (!*port) return base::fail("Sidecar port not available");

  // Loopback too would go through an http_proxy of the environment; the baseline turns it off.
  base::http_out::Easy curl = base::http_out::NewEasy();
  if (!curl) return base::fail("Failed to connect to backend: cannot create an HTTP client");
  const std::string url = "http://127.0.0.1:" + std::to_string(**port) + "/health";
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  if (auto st = base::http_out::SetURL(c, url); !st) {
    return base::fail("Failed to connect to backend: " + st.error().text());
  }
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // A sidecar that accepts and never answers must not hold the call for ever.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kHealthTimeout).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    const std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::fail("Failed to connect to backend: " + cause);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code <= 299) return std::string("Backend is healthy");
  return base::fail("Backend returned status: " + std::to_string(code) + " " +
                    std::string(status_reason(code)));
}

std::string_view status_reason(long code) {
  const auto phrase = base::http_out::ReasonPhrase(code, base::http_out::PhraseSet::kHealthProbe);
  return phrase.empty() ? std::string_view("<unknown status code>") : phrase;
}

}  // namespace velquin::sidecar
