#include "desktop/src/store/local_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/datadir.hpp"
#include "desktop/src/store/migrations.hpp"
#include "desktop/src/store/stdout_line.hpp"

namespace velquin::store {

namespace {

base::Error invalid_path(const base::Error& cause) {
  return base::Error("Invalid path: " + cause.text(), base::ErrorKind::kInvalidInput);
}

base::Result<std::string> data_dir(const base::UserDirs& dirs) {
  auto dir = base::DataDir(dirs);
  if (!dir) return base::fail(invalid_path(dir.error()));
  return dir;
}

bool taken_as_given(std::string_view path) {
  return path.starts_with('/') || path.find(':') != std::string_view::npos;
}

// A file the store creates is private from its first byte: environments and
// credentials live in it. SQLite gives its journal files the same mode.
void create_private(const std::string& path) {
  if (path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

base::Result<std::unique_ptr<Connection>> open_with_settings(const std::string& path) {
  auto conn = Connection::open(path);
  if (!conn) return conn;
  if (auto st = (*conn)->execute("PRAGMA foreign_keys = ON"); !st) return base::fail(st.error());
  return conn;
}

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

LocalStore::LocalStore(std::unique_ptr<Connection> conn, std::optional<base::UserDirs> dirs)
    : slot_(std::make_shared<framework::AsyncMutex<std::unique_ptr<Connection>>>(std::move(conn))),
      dirs_(std::make_shared<const std::optional<base::UserDirs>>(std::move(dirs))) {}

LocalStore::Guard LocalStore::lock() const { return Guard(slot_->lock(), dirs_); }

std::string resolve_database_path(const std::string& data_dir, std::string_view path) {
  if (path.empty()) return data_dir + "/";
  if (taken_as_given(path)) return std::string(path);
  if (path.starts_with("./")) path.remove_prefix(2);
  return base::JoinPath(data_dir, path);
}

base::Result<std::unique_ptr<Connection>> init_database(const base::UserDirs& dirs) {
  auto dir = data_dir(dirs);
  if (!dir) return base::fail(dir.error());
  const std::string path = base::JoinPath(*dir, kDatabaseFile);
  // Private from its first byte, and a file left wider by an older build is
  // tightened. A link in its place is left as it is; SQLite opens it.
  if (auto fd = base::OpenPrivate(path, O_RDONLY | O_CREAT)) ::close(*fd);
  auto conn = open_with_settings(path);
  if (!conn) return conn;
  if (auto st = run_migrations(**conn); !st) return base::fail(st.error());
  return conn;
}

base::Status open_database(LocalStore::Guard& held, std::string_view path) {
  std::string target;
  if (const auto& dirs = held.user_dirs()) {
    auto dir = data_dir(*dirs);
    if (!dir) return base::fail(dir.error());
    target = resolve_database_path(*dir, path);
  } else if (taken_as_given(path)) {
    target = std::string(path);
  } else {
    return base::fail(invalid_path(
        base::Error("no application-data folder to find \"" + std::string(path) + "\" in")));
  }
  print_line("🔄 Switching local database to: " + target);
  // A "file:" name is no path of its own; its folder is the caller's to make.
  if (!target.starts_with("file:")) {
    if (std::string parent = parent_of(target); !parent.empty()) {
      if (auto st = base::MakeDirs(parent, 0700); !st) return base::fail(invalid_path(st.error()));
    }
    create_private(target);
  }
  auto conn = open_with_settings(target);
  if (!conn) return base::fail(conn.error());
  // The old connection closes here, once the new one is ready.
  held.exchange(std::move(*conn));
  if (auto st = run_migrations(held.conn()); !st) return st;
  print_line("✓ Local database switched to " + target);
  return {};
}

}  // namespace velquin::store
