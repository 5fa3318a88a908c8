#include "base/datadir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velquin::base {

namespace {
Error sys_error(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kNone);
}
}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

Result<std::string> UserConfigDir(const UserDirs& dirs) {
  if (dirs.xdg_config_home.starts_with('/')) return dirs.xdg_config_home;
  if (dirs.home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return JoinPath(dirs.home, ".config");
}

Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("mkdir " + path + ": not a directory");
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MakeDirs(path.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(sys_error("mkdir", path, errno));
  }
  return {};
}

Result<std::string> DataDir(const UserDirs& dirs) {
  auto base = UserConfigDir(dirs);
  if (!base) return fail(base.error());
  std::string dir = JoinPath(*base, kAppIdentifier);
  struct stat st {};
  const bool existed = ::stat(dir.c_str(), &st) == 0;
  if (auto made = MakeDirs(dir, 0700); !made) return fail(made.error());
  // A folder left by an older build may be wider; it holds secrets. What
  // the user took away stays away; a new one gets back what the umask took.
  const unsigned want = existed ? PrivateMode(st.st_mode) : 0700;
  if (!existed || (st.st_mode & 07777) != want) ::chmod(dir.c_str(), want);
  return dir;
}

Result<int> OpenPrivate(const std::string& path, int flags) {
  // O_NOFOLLOW: the mode is changed through the descriptor, so a link in the
  // file's place would hand its target's mode over to us.
  flags |= O_NOFOLLOW | O_CLOEXEC;
  // Made here or found: a file found keeps what its owner took away.
  bool created = false;
  int fd = -1;
  if ((flags & O_CREAT) != 0) {
    fd = ::open(path.c_str(), flags | O_EXCL, 0600);
    created = fd >= 0;
  }
  if (fd < 0 && ((flags & O_CREAT) == 0 || (errno == EEXIST && (flags & O_EXCL) == 0))) {
    fd = ::open(path.c_str(), flags & ~O_CREAT);
  }
  if (fd < 0) return fail(sys_error("open", path, errno));
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("open " + path + ": not a regular file");
  } else if (const unsigned want = created ? 0600 : PrivateMode(st.st_mode);
             (st.st_mode & 07777) != want && ::fchmod(fd, want) != 0) {
    // A file left by an older build may be wider; the umask may have
    // narrowed a new one.
    err = errno;
  }
  if (err != 0) {
    ::close(fd);
    return fail(sys_error("chmod", path, err));
  }
  return fd;
}

Status WritePrivateFile(const std::string& path, std::string_view content) {
  auto opened = OpenPrivate(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sys_error("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(sys_error("close", path, errno));
  return {};
}

Status MakePrivate(const std::string& path) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the open.
  auto opened = OpenPrivate(path, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (opened.error().is(ErrorKind::kNotFound)) return {};
    return fail(opened.error());
  }
  ::close(*opened);
  return {};
}

}  // namespace velquin::base
