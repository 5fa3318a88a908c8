// The import of a collection file of a million small requests into the real
// sidecar, then the list of its requests and its export: for each, the
// sidecar's peak growth beside the upload's or the answer's size, its
// baseline measured in the same run, and the time. The client counts the
// answers as they arrive and keeps none of them.
//
//   lists_bench [REQUESTS]   (default 1000000)
//
// The sidecar is the one of this build (VELQUIN_BINARY_DIR, when set, names
// another build's folder, to measure that one). Exits 1 when a target is
// missed and BENCH_STRICT=1.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/http_out.hpp"
#include "base/json.hpp"
#include "internal/import_export/postman.hpp"
#include "tests/harness/peak_memory.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/velquin_process.hpp"

namespace {

using namespace velquin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kUser = "00000000-0000-0000-0000-000000000001";

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "lists_bench: %s\n", msg.c_str());
  std::exit(2);
}

// One request on loopback with libcurl: the status, the answer's size and,
// when asked, its text (small answers only).
struct Fetched {
  long status = 0;
  size_t bytes = 0;
  std::string text;
};

Fetched fetch(int port, const std::string& target, const std::string* upload, bool keep) {
  auto h = base::http_out::NewEasy();
  if (!h) die("no libcurl handle");
  if (!base::http_out::SetURL(h.get(), "http://127.0.0.1:" + std::to_string(port) + target)) {
    die("bad URL " + target);
  }
  Fetched out;
  struct Sink {
    Fetched* f;
    bool keep;
  } sink{&out, keep};
  auto take = +[](char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    s->f->bytes += size * n;
    if (s->keep) s->f->text.append(data, size * n);
    return size * n;
  };
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, take);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 3600L);
  curl_mime* form = nullptr;
  if (upload) {
    form = curl_mime_init(h.get());
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    curl_mime_filename(part, "big.postman_collection.json");
    curl_mime_type(part, "application/json");
    curl_mime_data(part, upload->data(), upload->size());
    curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, form);
  }
  const CURLcode rc = curl_easy_perform(h.get());
  if (form) curl_mime_free(form);
  if (rc != CURLE_OK) die(target + ": " + curl_easy_strerror(rc));
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

struct Measured {
  double growthMiB;
  double seconds;
  Fetched answer;
};

Measured measure(pid_t pid, int port, const std::string& target, const std::string* upload,
                 bool keep) {
  test::PeakGrowth growth(pid);
  const auto t0 = Clock::now();
  Fetched f = fetch(port, target, upload, keep);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (f.status != 200) die(target + " answered " + std::to_string(f.status) + ": " + f.text);
  return {growth.MiB(), s, std::move(f)};
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  if (n <= 0) die("usage: lists_bench [REQUESTS]");
  if (!std::getenv("VELQUIN_BINARY_DIR")) {
    const fs::path self = fs::canonical("/proc/self/exe");
    ::setenv("VELQUIN_BINARY_DIR", self.parent_path().parent_path().c_str(), 1);
  }
  // The smallest request item: each is imported as a request of its own.
  std::string file = R"({"info":{"name":"Big","schema":")" + std::string(importexport::kSchemaV21) +
                     R"("},"item":[)";
  file.reserve(file.size() + static_cast<size_t>(n) * 15 + 2);
  for (long i = 0; i < n; ++i) file += i ? R"(,{"request":{}})" : R"({"request":{}})";
  file += "]}";

  // Each call on a sidecar of its own over the same files, so that none
  // starts on memory an earlier call left to the allocator.
  test::TempDir home;
  auto onSidecar = [&](const std::string& target, const std::string* upload, bool keep) {
    testing::VelquinProcess sidecar(home.path());
    const int port = sidecar.wait_for_port();
    if (port <= 0) die("the sidecar did not start");
    std::thread drain([&] {
      while (sidecar.next_line()) {
      }
    });
    // Warm: the first request's own set-up is not the call's.
    (void)measure(sidecar.pid(), port, "/health", nullptr, true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Measured m = measure(sidecar.pid(), port, target, upload, keep);
    sidecar.stop();
    drain.join();
    return m;
  };
  const std::string api = "/api/v1";
  auto imported = onSidecar(api + "/import/postman?user_id=" + kUser, &file, true);
  const std::string id =
      base::ordered_json::parse(imported.answer.text).value("collection_id", std::string());
  if (id.empty()) die("the import gave no collection: " + imported.answer.text);
  auto listed = onSidecar(api + "/requests/by-collection/" + id, nullptr, false);
  auto exported = onSidecar(api + "/export/collection/" + id + "?user_id=" + kUser, nullptr, false);

  const double fileMiB = static_cast<double>(file.size()) / kMiB;
  const double listMiB = static_cast<double>(listed.answer.bytes) / kMiB;
  const double exportMiB = static_cast<double>(exported.answer.bytes) / kMiB;
  const bool importOK = imported.growthMiB < 1024;
  // Written as they are read: a list's growth stays bounded, whatever its size.
  const bool listOK = listed.growthMiB < 64, exportOK = exported.growthMiB < 64;
  std::printf("%-50s %11s %11s %8s %12s  %s\n", "benchmark", "ours", "baseline", "ratio", "target",
              "result");
  auto row = [](const std::string& name, double ours, double base, const char* target, bool ok) {
    std::printf("%-50s %7.1f MiB %7.1f MiB %7.2fx %12s  %s\n", name.c_str(), ours, base,
                ours / base, target, ok ? "PASS" : "MISS");
  };
  const std::string count = std::to_string(n);
  row("import " + count + " requests, peak growth (vs file)", imported.growthMiB, fileMiB,
      "< 1024 MiB", importOK);
  row("  their list, peak growth (vs answer)", listed.growthMiB, listMiB, "< 64 MiB", listOK);
  row("  their export, peak growth (vs answer)", exported.growthMiB, exportMiB, "< 64 MiB",
      exportOK);
  std::printf(
      "  note: %s items {\"request\":{}} in one collection; import %.1f s, list %.1f s, export "
      "%.1f s; growth is the peak resident size of a sidecar started for the call, less its size "
      "before the call\n",
      count.c_str(), imported.seconds, listed.seconds, exported.seconds);
  const char* strict = std::getenv("BENCH_STRICT");
  const bool ok = importOK && listOK && exportOK;
  return strict && std::string(strict) == "1" && !ok ? 1 : 0;
}
