/*
 * Reads the app log, measures memory use and writes text files for the page. Each job is split in
 * two: a plain function that does the work and returns a result or status, and a command wrapper
 * that takes arguments or state from the call and turns the outcome into a reply. The plain
 * functions need no call object, and they word the error text that the wrappers pass on unchanged.
 */
#include "desktop/src/commands/logs_memory_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/datadir.hpp"
#include "base/utf8.hpp"

namespace velquin::commands {
namespace {

std::string system_error(int err) { return std::strerror(err); }

// Closes the descriptor at the end of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Uses the first folder in the list that has a log, even if a later one has a log too. A log of up
// to kLogTailBytes is returned whole, a larger one as its tail.
base::Result<std::string> read_app_logs(const std::string& config_dir) {
  namespace fs = std::filesystem;
  std::string path;
  for (const char* folder : {"com.velquin.app", "velquin", "zubrik"}) {
    std::string candidate = (fs::path(config_dir) / folder / "app.log").string();
    std::error_code ec;
    // Any entry counts; one that cannot be inspected counts as missing.
    if (fs::exists(candidate, ec) && !ec) {
      path = candidate;
      break;
    }
  }
  // Having no log is a normal answer: the caller gets kNoLogYet as text, not an error.
  if (path.empty()) return std::string(kNoLogYet);
  const std::string quoted = base::QuoteString(path);

  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0)
    return base::fail("Failed to open log file " + quoted + ": " + system_error(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    return base::fail("Failed to get metadata for " + quoted + ": " + system_error(errno));
  }
  // Opening a directory read-only succeeds on Linux, so it is refused here with the text a failed
  // open would give.
  if (S_ISDIR(st.st_mode)) {
    return base::fail("Failed to open log file " + quoted + ": " + system_error(EISDIR));
  }

  // A single pread may return less than asked, so this loops: if 4 of 10 bytes arrive, the next
  // call asks for 6 at `at` + 4. Reaching the end early, as when the file shrank after fstat, is
  // an error.
  auto read_exactly = [&](std::string& buf, off_t at) -> base::Status {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n =
          ::pread(file.fd, buf.data() + done, buf.size() - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(system_error(errno));
      if (n == 0) return base::fail("failed to fill whole buffer");
      done += static_cast<std::size_t>(n);
    }
    return {};
  };

  auto size = static_cast<std::size_t>(st.st_size);
  if (size <= kLogTailBytes) {
    // Read to the end as it is now: a file that grew meanwhile is read whole.
    std::string text;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(file.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail("Failed to read log file: " + system_error(errno));
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    // A whole file must be valid UTF-8; only the tail below is repaired.
    if (!base::IsValidUTF8(text)) {
      return base::fail("Failed to read log file: stream did not contain valid UTF-8");
    }
    return text;
  }

  // The size is above the limit here, so the subtraction cannot wrap.
  off_t at = static_cast<off_t>(size - kLogTailBytes);
  if (::lseek(file.fd, at, SEEK_SET) < 0) {
    return base::fail("Failed to seek in log file: " + system_error(errno));
  }
  std::string tail(kLogTailBytes, '\0');
  if (auto read = read_exactly(tail, at); !read) {
    return base::fail("Failed to read log tail: " + read.error().text());
  }
  // The cut may fall inside a multi-byte character, so invalid bytes are replaced instead of
  // failing the read.
  std::string text = base::ToValidUTF8Lossy(tail);
  auto newline = text.find('\n');
  if (newline == std::string::npos) return text;
  // The first line of the tail is probably partial and is dropped: "rt\nb\nc" becomes the marker
  // line followed by "b\nc". A tail without a line feed is returned as it is, with no marker.
  return std::string(kLogTruncatedLine) + "\n" + text.substr(newline + 1);
}

uint64_t resident_bytes(int pid) {
  // A pid of 0 stands for no child, and a process that has ended has no statm to read; both count
  // as 0 bytes.
  if (pid <= 0) return 0;
  // statm: size resident shared ... in pages.
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  // The kernel counts in pages: 2560 resident pages of 4096 bytes give 10485760.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

base::Result<records::MemoryUsage> memory_usage(sidecar::SharedSidecarState& state) {
  int child = 0;
  {
    // Only the pid is taken under the lock; /proc is read after its release.
    auto lock = state.lock();
    if (!lock) return base::fail(lock.error());
    if ((*lock)->child) child = (*lock)->child->pid();
  }
  return records::MemoryUsage{resident_bytes(static_cast<int>(::getpid())), resident_bytes(child)};
}

base::Status write_text_file(const std::string& path, std::string_view contents) {
  auto failed = [&](int err) {
    return base::fail("Failed to write file " + base::QuoteString(path) + ": " + system_error(err));
  };
  // An existing file is emptied at open, so the contents replace it, and empty contents leave an
  // empty file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Delayed write errors (a full disk on some file systems) show up here.
  if (::close(fd) != 0 && errno != EINTR) return failed(errno);
  return {};
}

void get_app_logs(framework::App& app, const framework::CommandCall& call) {
  auto dir = base::UserConfigDir(app.path().user_dirs());
  if (!dir) return call.reply.reject("Failed to resolve config directory: " + dir.error().text());
  auto text = read_app_logs(*dir);
  if (!text) return call.reply.reject(text.error().text());
  call.reply.resolve(*text);
}

void get_memory_usage(framework::App& app, const framework::CommandCall& call) {
  auto state = app.state<sidecar::SharedSidecarState>(call, "state");
  if (!state) return call.reply.reject(state.error());
  auto usage = memory_usage(**state);
  if (!usage) return call.reply.reject(usage.error().text());
  // The serializer gives text; parsing it makes the reply an object instead of a quoted string.
  call.reply.resolve(framework::Json::parse(records::serialize_memory_usage(*usage)));
}

void write_text_file(framework::App&, const framework::CommandCall& call) {
  auto path = framework::arg<std::string>(call, "path");
  if (!path) return call.reply.reject(path.error());
  auto contents = framework::arg<std::string>(call, "contents");
  if (!contents) return call.reply.reject(contents.error());
  // The string arguments select the file-writing overload, not this wrapper of the same name.
  auto written = write_text_file(*path, *contents);
  if (!written) return call.reply.reject(written.error().text());
  call.reply.resolve(nullptr);
}

}  // namespace velquin::commands
