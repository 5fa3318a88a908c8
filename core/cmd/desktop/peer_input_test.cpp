// The real sidecar against what a hostile peer sends: header fields longer
// than the HTTP library can hold, wherever a request carries them. Each is
// refused (431, or the connection closed) and the process goes on serving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/http_client.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/velquin_process.hpp"

namespace velquin::sidecar {
namespace {

enum class Place { kHeader, kTrailer, kSecondRequest, kHost, kPreflight };
enum class Part { kName, kValue };

const char* NameOf(Place p) {
  switch (p) {
    case Place::kHeader:
      return "header";
    case Place::kTrailer:
      return "chunked trailer";
    case Place::kSecondRequest:
      return "kept-alive second request";
    case Place::kHost:
      return "Host";
    case Place::kPreflight:
      return "CORS preflight";
  }
  return "";
}

// One request carrying a field of `n` bytes (its name or its value) at the place.
std::string RequestWith(Place place, Part part, size_t n) {
  const std::string name = part == Part::kName ? std::string(n, 'x') : "X-Long";
  const std::string value = part == Part::kValue ? std::string(n, 'v') : "v";
  const std::string field = name + ": " + value + "\r\n";
  switch (place) {
    case Place::kHeader:
    case Place::kSecondRequest:
      return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + field + "Connection: close\r\n\r\n";
    case Place::kTrailer:
      return "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
             "Connection: close\r\n\r\n2\r\nok\r\n0\r\n" +
             field + "\r\n";
    case Place::kHost:
      return "GET /health HTTP/1.1\r\nHost: " + std::string(n, 'h') +
             "\r\nConnection: close\r\n\r\n";
    case Place::kPreflight:
      // What a page's fetch with a custom header of that name sends first.
      return "OPTIONS /api/v1/collections HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: "
             "http://page.example\r\n"
             "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: " +
             std::string(n, 'x') + "\r\nConnection: close\r\n\r\n";
  }
  return "";
}

// The status of the answer; 0 when none came, -1 when the server cut the
// connection while the request was still going out (a refusal as well).
int Send(int port, Place place, const std::string& request) {
  test::HttpConnection conn(port);
  if (place == Place::kSecondRequest) {
    auto first = conn.Request("GET", "/health");
    if (first.status != 200 || !first.keep_alive) return 0;
  }
  try {
    conn.WriteRaw(request);
  } catch (const std::runtime_error&) {
    return -1;
  }
  const std::string answer = conn.ReadUntilClosed();
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

TEST(PeerInput, OverlongHeaderFieldsAreRefusedAndTheSidecarGoesOn) {
  test::TempDir home;
  velquin::testing::VelquinProcess sidecar(home.path());
  const int port = sidecar.wait_for_port();
  ASSERT_GT(port, 0);
  // 65,533 bytes is the longest field the library holds; from 65,534 on it
  // cannot, and 1 MiB is past the header limit as well.
  const size_t sizes[] = {65533, 64 * 1024 - 2, 64 * 1024, 70000, 1 << 20};
  struct Case {
    Place place;
    Part part;
  } cases[] = {
      {Place::kHeader, Part::kName},        {Place::kHeader, Part::kValue},
      {Place::kTrailer, Part::kName},       {Place::kTrailer, Part::kValue},
      {Place::kSecondRequest, Part::kName}, {Place::kSecondRequest, Part::kValue},
      {Place::kHost, Part::kValue},         {Place::kPreflight, Part::kValue},
  };
  for (const auto& c : cases) {
    for (size_t n : sizes) {
      const std::string what = std::string(NameOf(c.place)) +
                               (c.part == Part::kName ? " name of " : " value of ") +
                               std::to_string(n) + " bytes";
      const int status = Send(port, c.place, RequestWith(c.place, c.part, n));
      if (n <= 65533) {
        // Held whole, and answered by the routes (a foreign Host is refused there).
        EXPECT_GE(status, 200) << what;
        EXPECT_LT(status, 500) << what;
        EXPECT_NE(status, 431) << what;
      } else {
        // Refused at once: a connection left hanging until some deadline
        // closes it gets no answer.
        EXPECT_TRUE(status == 431 || status == -1) << what << ": answered " << status;
      }
      ASSERT_TRUE(sidecar.running()) << what;
      auto health = test::Request(port, "GET", "/health");
      ASSERT_EQ(health.status, 200) << "after a " << what;
    }
  }
}

}  // namespace
}  // namespace velquin::sidecar
