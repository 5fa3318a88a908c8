// The runner's baseline: the same GETs sent one after another by one client
// reusing one libcurl handle (and so one keep-alive connection).
//
//   velquin_curlloop URL COUNT   -> "seconds=S ok=N"
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velquin_curlloop URL COUNT\n");
    return 2;
  }
  const int count = std::atoi(argv[2]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  if (!h) return 2;
  curl_easy_setopt(h, CURLOPT_URL, argv[1]);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  int ok = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK &&
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200) {
      ++ok;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  curl_easy_cleanup(h);
  curl_global_cleanup();
  std::printf("seconds=%.6f ok=%d\n", secs, ok);
  return ok == count ? 0 : 1;
}
