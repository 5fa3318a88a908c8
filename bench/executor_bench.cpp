// Request-execution overhead: the time one Execute of our HTTP executor takes
// against a loopback server, beside a bare libcurl request on one kept easy
// handle (so one keep-alive connection, as Execute keeps its connections) to
// the same server in the same run. Rounds alternate between the two so drift
// hits both alike.
//
//   executor_bench [REQUESTS_PER_ROUND [ROUNDS]]    (defaults 200 and 10)
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/http/client.hpp"
#include "tests/harness/test_servers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

size_t keep(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

bool bare_curl(CURL* h, const std::string& url) {
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const bool ok = curl_easy_perform(h) == CURLE_OK;
  return ok && body.size() == 64;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int per_round = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  velquin::test::TestHttpServer server;
  const std::string url = server.URL("/bytes/64");
  velquin::httpclient::Client client;
  velquin::httpclient::RequestConfig cfg;
  cfg.Method = "GET";
  cfg.URL = url;
  cfg.Headers = {{"X-Bench", "1"}};

  auto ours = [&] {
    auto r = client.Execute(cfg);
    return r.status.has_value() && r.response.Size == 64;
  };
  CURL* kept = curl_easy_init();
  auto baseline = [&] { return bare_curl(kept, url); };
  auto time_round = [&](auto&& one) {
    const auto start = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      if (!one()) {
        std::fprintf(stderr, "executor_bench: a request failed\n");
        std::exit(1);
      }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / per_round;
  };

  time_round(ours);  // warm-up: curl's global state, the server's threads
  time_round(baseline);
  std::vector<double> ours_us, base_us;
  for (int r = 0; r < rounds; ++r) {
    ours_us.push_back(time_round(ours));
    base_us.push_back(time_round(baseline));
  }
  const double o = median(ours_us), b = median(base_us);
  std::printf("%-36s %13s %13s %8s\n", "benchmark", "ours", "baseline", "ratio");
  std::printf("%-36s %11.1fus %11.1fus %7.2fx\n", "executor request (GET, loopback)", o, b, o / b);
  std::printf(
      "  note: median of %d rounds of %d requests; overhead %.1f us per request; baseline is one "
      "kept libcurl handle\n",
      rounds, per_round, o - b);
  curl_easy_cleanup(kept);
  curl_global_cleanup();
  return 0;
}
