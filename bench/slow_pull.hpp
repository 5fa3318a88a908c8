// Bench aid: a member's first pull of a team server's workspace over a slow
// link. The connection's receive buffer is made small before it connects, so
// what the member has not read waits with the server; `read_paced` takes the
// answer at a given rate until told to stop, `read_rest` takes the rest at
// full speed. The chunked body is decoded as it arrives and kept, and
// `check_records` says whether it came whole and names every seeded record.
// Every read waits at most `kReadLimit`, after which the pull counts as cut.
// One object is used by one thread; `taken()` may be read from others.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace velquin::bench {

class SlowPull {
 public:
  static constexpr std::chrono::seconds kReadLimit{120};

  // Sends the pull; a connection that cannot be made leaves the pull ended.
  SlowPull(int port, const std::string& key) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{static_cast<time_t>(kReadLimit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        "GET /api/v1/sync/pull?since=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
        key + "\r\nConnection: close\r\n\r\n";
    open_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  }
  ~SlowPull() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlowPull(const SlowPull&) = delete;
  SlowPull& operator=(const SlowPull&) = delete;

  // Reads `rate` bytes a second, at most a quarter second's worth at once,
  // until `stop` is set or the answer ends.
  void read_paced(double rate, const std::atomic<bool>& stop) {
    const double burst = rate / 4;
    double credit = 0;
    auto last = std::chrono::steady_clock::now();
    while (open_ && !whole_ && !stop.load()) {
      const auto now = std::chrono::steady_clock::now();
      credit = std::min(burst, credit + rate * std::chrono::duration<double>(now - last).count());
      last = now;
      if (credit < burst) {
        std::this_thread::sleep_for(std::chrono::duration<double>((burst - credit) / rate));
        continue;
      }
      credit -= static_cast<double>(take(static_cast<size_t>(credit)));
    }
  }
  void read_rest() {
    while (open_ && !whole_) take(1 << 16);
  }

  size_t taken() const { return taken_.load(); }
  // The answer's end came (it may still be cut short of it).
  bool ended() const { return !open_ || whole_; }

  // Whether the answer is a 200 whose chunks all came (the zero-length one
  // last), whose body parses as JSON, and whose items name every one of
  // `ids`. Frees the body.
  bool check_records(const std::vector<std::string>& ids) {
    std::string body = std::move(body_);
    body_ = std::string();
    if (status_ != 200 || !whole_ || bad_) return false;
    Items items;
    if (!nlohmann::json::sax_parse(body, &items) || !items.cursor) return false;
    std::sort(items.ids.begin(), items.ids.end());
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return std::binary_search(items.ids.begin(), items.ids.end(), id);
    });
  }

 private:
  // The item_id of every item, read without building the document.
  struct Items : nlohmann::json_sax<nlohmann::json> {
    std::vector<std::string> ids;
    bool cursor = false;
    int depth = 0;
    std::string last_key;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return see_number(); }
    bool number_unsigned(number_unsigned_t) override { return see_number(); }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& s) override {
      if (depth == 3 && last_key == "item_id") ids.push_back(std::move(s));
      return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    bool key(string_t& k) override {
      last_key = k;
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
    bool see_number() {
      if (depth == 1 && last_key == "last_sync_timestamp") cursor = true;
      return true;
    }
  };

  // One read of at most `n` bytes, decoded; what it took.
  size_t take(size_t n) {
    char buf[1 << 16];
    const ssize_t got = ::recv(fd_, buf, std::min(n, sizeof buf), 0);
    if (got <= 0) {
      open_ = false;
      return 0;
    }
    taken_ += static_cast<size_t>(got);
    feed(buf, static_cast<size_t>(got));
    return static_cast<size_t>(got);
  }

  void feed(const char* p, size_t n) {
    pending_.append(p, n);
    size_t at = 0;
    while (!bad_ && !whole_) {
      if (status_ == 0) {
        const auto end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) break;
        std::string head = pending_.substr(0, end);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        status_ = head.starts_with("http/1.1 ") ? std::atoi(head.c_str() + 9) : -1;
        bad_ = status_ < 0 || head.find("\r\ntransfer-encoding: chunked") == std::string::npos;
        at = end + 4;
      } else if (left_ > 0) {
        const size_t part = std::min(left_, pending_.size() - at);
        if (part == 0) break;
        body_.append(pending_, at, part);
        at += part;
        left_ -= part;
        crlf_ = left_ == 0;
      } else if (crlf_) {
        if (pending_.size() - at < 2) break;
        bad_ = pending_.compare(at, 2, "\r\n") != 0;
        at += 2;
        crlf_ = false;
        whole_ = last_;
      } else {
        const auto end = pending_.find("\r\n", at);
        if (end == std::string::npos) break;
        char* stop = nullptr;
        left_ = std::strtoul(pending_.c_str() + at, &stop, 16);
        bad_ = stop == pending_.c_str() + at;
        at = end + 2;
        last_ = crlf_ = left_ == 0;
      }
    }
    pending_.erase(0, at);
  }

  int fd_;
  bool open_ = false;
  std::atomic<size_t> taken_{0};
  std::string pending_, body_;
  int status_ = 0;
  size_t left_ = 0;  // of the chunk being read
  bool crlf_ = false, last_ = false, whole_ = false, bad_ = false;
};

}  // namespace velquin::bench
