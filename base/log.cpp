#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/time.hpp"
#include "base/utf8.hpp"

namespace velquin::base::log {

namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::vector<Sink>& sinks() {
  static std::vector<Sink> s{StderrSink()};
  return s;
}
std::vector<std::vector<std::string>*>& captures() {
  static std::vector<std::vector<std::string>*> c;
  return c;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetSinks(std::vector<Sink> s) {
  std::lock_guard lock(mu());
  sinks() = std::move(s);
}

Sink StdoutSink() {
  return [](std::string_view line) {
    // Other stdout writers (the port line) go through stdio; keep the order.
    std::fflush(stdout);
    write_all(STDOUT_FILENO, line);
  };
}
Sink StderrSink() {
  return [](std::string_view line) { write_all(STDERR_FILENO, line); };
}
Sink FdSink(int fd) {
  return [fd](std::string_view line) { write_all(fd, line); };
}

std::string Line(std::string_view text) {
  std::string line = EscapeControls(text);
  line.push_back('\n');
  return line;
}

void PrintLine(std::string_view text) {
  const std::string line = Line(text);
  // One stdio write under its lock: lines of other threads never interleave.
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

void Print(std::string_view message) {
  const std::string text = Line(message);
  std::string line = LocalLogStamp();
  line.push_back(' ');
  line.append(text);
  std::lock_guard lock(mu());
  for (auto& s : sinks()) s(line);
  for (auto* c : captures()) c->emplace_back(text, 0, text.size() - 1);
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

struct Capture::State {
  std::vector<std::string> lines;
};

Capture::Capture() : state_(new State) {
  std::lock_guard lock(mu());
  captures().push_back(&state_->lines);
}

Capture::~Capture() {
  {
    std::lock_guard lock(mu());
    auto& c = captures();
    c.erase(std::remove(c.begin(), c.end(), &state_->lines), c.end());
  }
  delete state_;
}

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lock(mu());
  return state_->lines;
}

size_t Capture::Count(std::string_view message) const {
  std::lock_guard lock(mu());
  return static_cast<size_t>(std::count(state_->lines.begin(), state_->lines.end(), message));
}

}  // namespace velquin::base::log
