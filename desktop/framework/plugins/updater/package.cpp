/*
 * Turns the bytes of an update package into an installed program folder. install_package checks
 * the installed folder, has extract_tar_gz unpack into a staging folder beside it, checks what
 * came out and swaps the two by rename. extract_tar_gz first inflates the whole archive in memory,
 * then walks it header by header, and the name of a file or folder passes through safe_relative
 * before anything is created for it. Errors travel back as values, and removing the staging folder
 * is the installer's work, not the extractor's.
 */
#include "desktop/framework/plugins/updater/package.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace velquin::framework::updater {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kMaxUnpacked = size_t{2} << 30;

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Inflates one gzip member in steps of 64 KiB and ignores bytes after its end. Once inflateInit2
// has succeeded, each way out has to call inflateEnd, or zlib's internal state leaks.
base::Result<std::string> gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::fail("cannot start gzip decoding");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[1 << 16];
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return base::fail("the package is not a valid gzip stream", base::ErrorKind::kInvalidInput);
    }
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > kMaxUnpacked) {
      inflateEnd(&z);
      return base::fail("the package unpacks to more than 2 GiB", base::ErrorKind::kInvalidInput);
    }
    // Input used up while the buffer still has room means that the stream needs more bytes than
    // there are. With a full buffer, output may still be waiting inside zlib, so the loop goes
    // round again.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return base::fail("the package's gzip stream is cut off", base::ErrorKind::kInvalidInput);
    }
  }
  inflateEnd(&z);
  return out;
}

// Reads a numeric tar header field. Spaces may lead and spaces or NULs may follow: "0000644" reads
// as 420, a blank field as 0, and "12x" gives nullopt. The overflow checks keep both forms below
// 2^63, so the caller can add 511 for padding without wrapping.
std::optional<uint64_t> octal(std::string_view field) {
  // Base-256 form for large sizes: high bit of the first byte set.
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    uint64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    for (size_t i = 1; i < field.size(); ++i) {
      if (v >> 55) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool any = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  return any ? std::optional<uint64_t>(v) : std::optional<uint64_t>(0);
}

std::string cstr(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// Sums the 512 header bytes as unsigned values, counting the checksum field itself (bytes 148 to
// 155) as eight spaces, which add 256. An all-zero block would fail here, so the end marker must
// be recognised first.
bool checksum_ok(std::string_view h) {
  auto stored = octal(h.substr(148, 8));
  if (!stored) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == *stored;
}

// The entry's path below the destination, or an error for one that would leave it.
base::Result<fs::path> safe_relative(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name == ".") return fs::path();
  if (name.front() == '/') return base::fail("the package holds an absolute path: " + name);
  fs::path rel;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refused wherever it stands, even in "a/../b", which would stay inside. Empty and "." parts
    // are merely dropped, so "app/./bin//x" becomes "app/bin/x".
    if (part == "..") return base::fail("the package holds a path leaving its folder: " + name);
    if (!part.empty() && part != ".") rel /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return rel;
}

// The path value of a pax extended header, if it has one.
std::optional<std::string> pax_path(std::string_view data) {
  std::optional<std::string> path;
  while (!data.empty()) {
    // A record is "length key=value" plus a newline, and the length counts all of it, its own
    // digits included. For "17 path=app/main", space is 2 and the record text is 17 - 2 - 2 = 13
    // characters. A later path replaces an earlier one.
    size_t space = data.find(' ');
    if (space == std::string_view::npos) break;
    size_t len = 0;
    for (size_t i = 0; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') return path;
      len = len * 10 + static_cast<size_t>(data[i] - '0');
    }
    // The length must reach past the space and the newline, or the subtraction below would wrap,
    // and it must stay within the data.
    if (len <= space + 1 || len > data.size()) break;
    std::string_view record = data.substr(space + 1, len - space - 2);  // without "\n"
    if (record.starts_with("path=")) path = std::string(record.substr(5));
    data.remove_prefix(len);
  }
  return path;
}

// Creates one file and syncs it to disk before reporting success. O_EXCL makes an existing name an
// error, so an archive that lists the same file twice fails instead of overwriting the first copy.
base::Status write_file(const fs::path& p, std::string_view data, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(errno_text("cannot create " + p.string()));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = errno_text("cannot write " + p.string());
      ::close(fd);
      return base::fail(err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The umask must not strip the execute bit that the package gave.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    auto err = errno_text("cannot finish " + p.string());
    ::close(fd);
    return base::fail(err);
  }
  ::close(fd);
  return {};
}

void sync_dir(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

base::Status extract_tar_gz(std::string_view archive, const fs::path& dest) {
  auto tar = gunzip(archive);
  if (!tar) return base::fail(tar.error());
  std::string_view rest = *tar;
  std::optional<std::string> next_name;  // from a pax or GNU long-name entry
  bool ended = false;
  while (rest.size() >= kBlock) {
    std::string_view h = rest.substr(0, kBlock);
    rest.remove_prefix(kBlock);
    if (h.find_first_not_of('\0') == std::string_view::npos) {
      ended = true;
      break;
    }
    if (!checksum_ok(h))
      return base::fail("the package's archive is damaged (bad header checksum)");
    auto size = octal(h.substr(124, 12));
    if (!size) return base::fail("the package's archive has a bad entry size");
    // Entry data fills whole blocks: 1000 bytes take 1511 / 512 * 512 = 1024, and 0 bytes take
    // none.
    size_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (*size > rest.size() || padded > rest.size())
      return base::fail("the package's archive is cut off");
    std::string_view data = rest.substr(0, *size);
    rest.remove_prefix(padded);

    char type = h[156];
    // The name from an 'x' or 'L' entry waits for the next file or folder and overrides its header
    // name, which has room for 100 bytes only. A pax header without a path clears a waiting name;
    // a 'g' entry leaves it alone.
    if (type == 'x') {
      next_name = pax_path(data);
      continue;
    }
    if (type == 'g') continue;
    if (type == 'L') {
      next_name = cstr(data);
      continue;
    }
    std::string name = next_name ? *next_name : cstr(h.substr(0, 100));
    if (!next_name && h.substr(257, 5) == "ustar") {
      std::string prefix = cstr(h.substr(345, 155));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    next_name.reset();
    auto rel = safe_relative(name);
    if (!rel) return base::fail(rel.error());
    auto mode = octal(h.substr(100, 8));
    // Group and others keep at most read and execute, set-id and sticky bits fall away, and the
    // owner can always read and write: 0777 gives 0755, 0444 gives 0644. A malformed field counts
    // as 0644.
    mode_t perm = static_cast<mode_t>(mode.value_or(0644) & 0755) | 0600;
    std::error_code ec;
    if (type == '5') {
      if (rel->empty()) continue;
      fs::create_directories(dest / *rel, ec);
      if (ec) return base::fail("cannot create " + (dest / *rel).string() + ": " + ec.message());
      continue;
    }
    if (type != '0' && type != '\0' && type != '7')
      return base::fail("the package holds an entry that is not a file or folder: " + name);
    if (rel->empty()) return base::fail("the package holds a file without a name");
    fs::create_directories((dest / *rel).parent_path(), ec);
    if (ec) return base::fail("cannot create folders for " + name + ": " + ec.message());
    if (auto st = write_file(dest / *rel, data, perm); !st) return st;
  }
  if (!ended) return base::fail("the package's archive has no end marker");
  return {};
}

base::Status install_package(std::string_view archive, const fs::path& install_dir_in,
                             std::string_view required_program) {
  std::error_code ec;
  fs::path install_dir = fs::absolute(install_dir_in, ec);
  if (ec || !fs::is_directory(install_dir))
    return base::fail("the program folder " + install_dir_in.string() + " is not a folder");
  install_dir = install_dir.lexically_normal();
  // Normalising "/opt/app/" keeps the final slash and so leaves an empty file name; its parent
  // path is "/opt/app", which splits properly below.
  if (!install_dir.has_filename()) install_dir = install_dir.parent_path();
  if (install_dir == install_dir.root_path()) return base::fail("the program folder cannot be /");
  fs::path parent = install_dir.parent_path();
  std::string name = install_dir.filename().string();

  if (!fs::is_regular_file(install_dir / kPackageMarker))
    return base::fail("the program folder " + install_dir.string() +
                      " was not installed from an update package (no " +
                      std::string(kPackageMarker) + "); update it the way it was installed");

  // Staging sits in the same parent folder because rename cannot move a folder across file
  // systems.
  std::string tmpl = (parent / ("." + name + ".update-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    return base::fail(errno_text("cannot create a folder beside " + install_dir.string()));
  fs::path staging = tmpl;
  auto discard = [&] { fs::remove_all(staging, ec); };

  if (auto st = extract_tar_gz(archive, staging); !st) {
    discard();
    return st;
  }
  struct stat program {};
  fs::path program_path = staging / std::string(required_program);
  if (required_program.empty() || ::lstat(program_path.c_str(), &program) != 0 ||
      !S_ISREG(program.st_mode) || !(program.st_mode & S_IXUSR)) {
    discard();
    return base::fail("the package does not hold the program " + std::string(required_program));
  }
  if (!fs::is_regular_file(staging / kPackageMarker, ec)) {
    discard();
    return base::fail("the package lacks its marker " + std::string(kPackageMarker));
  }
  struct stat old {};
  // mkdtemp creates the folder with mode 0700; unless it takes over the old folder's mode, other
  // users could lose access to the program after the swap.
  if (::stat(install_dir.c_str(), &old) == 0) ::chmod(staging.c_str(), old.st_mode & 07777);
  sync_dir(staging);

  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) {
    sync_dir(parent);
    discard();  // now the old version
    return {};
  }
  // EINVAL is the answer of a file system without the exchange, ENOSYS of a kernel without the
  // call. Other errors end the install with the old folder still in place.
  if (errno != EINVAL && errno != ENOSYS) {
    auto err = errno_text("cannot put the new version in place");
    discard();
    return base::fail(err);
  }
  // No atomic exchange on this file system: move the old folder aside, then
  // the new one in, and put the old one back if that fails.
  std::string backup_tmpl = (parent / ("." + name + ".old-XXXXXX")).string();
  // mkdtemp finds an unused name and rmdir frees it again, which leaves a path for the old folder
  // to be renamed to.
  if (!::mkdtemp(backup_tmpl.data()) || ::rmdir(backup_tmpl.c_str()) != 0) {
    auto err = errno_text("cannot reserve a name beside " + install_dir.string());
    discard();
    return base::fail(err);
  }
  if (::rename(install_dir.c_str(), backup_tmpl.c_str()) != 0) {
    auto err = errno_text("cannot move the installed version aside");
    discard();
    return base::fail(err);
  }
  if (::rename(staging.c_str(), install_dir.c_str()) != 0) {
    auto err = errno_text("cannot put the new version in place");
    ::rename(backup_tmpl.c_str(), install_dir.c_str());
    discard();
    return base::fail(err);
  }
  sync_dir(parent);
  fs::remove_all(backup_tmpl, ec);
  return {};
}

}  // namespace velquin::framework::updater
