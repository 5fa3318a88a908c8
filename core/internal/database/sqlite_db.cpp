// SQLite handle: one connection, shared by the whole process behind a mutex
// (the pool of one open and one idle connection).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/datadir.hpp"
#include "base/rwlock.hpp"
#include "base/sqlite.hpp"
#include "base/turn_wait.hpp"
#include "internal/appconfig/appconfig.hpp"
#include "internal/database/database.hpp"

namespace velquin::database {

namespace sql = base::sql;

namespace {

base::Error closed_error() { return base::Error("sql: database is closed", base::ErrorKind::kClosed); }

class SQLiteDB;

class SQLiteTx : public Tx {
 public:
  SQLiteTx(std::shared_ptr<SQLiteDB> db, std::unique_lock<base::AdaptiveMutex> lock)
      : db_(std::move(db)), lock_(std::move(lock)) {}
  ~SQLiteTx() override;
  Result<sql::Rows> Query(std::string_view q, const sql::Args& args) override;
  Result<sql::ExecResult> Exec(std::string_view q, const sql::Args& args) override;
  Status Commit() override { return finish("COMMIT"); }
  Status Rollback() override { return finish("ROLLBACK"); }

 private:
  Status finish(const char* stmt);
  std::shared_ptr<SQLiteDB> db_;
  std::unique_lock<base::AdaptiveMutex> lock_;
};

class SQLiteDB : public DB, public std::enable_shared_from_this<SQLiteDB> {
 public:
  explicit SQLiteDB(std::unique_ptr<base::sqlite::Connection> conn) : conn_(std::move(conn)) {
    // The header is read through SQLite's own handle of the file: a
    // descriptor of our own would, when closed, drop the process's POSIX
    // locks on the file, those of every other connection to it included. A
    // mapped file is read by copying from the mapping, which a remap could
    // pull away, so the version is only offered while mapping is off.
    sqlite3* db = conn_->raw();
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
        file != nullptr && file->pMethods != nullptr && file->pMethods->xRead != nullptr) {
      auto mmap = conn_->fetch("PRAGMA mmap_size");
      if (mmap && !mmap->empty() && mmap->rows.front()[0].AsInt64().value_or(1) == 0) {
        header_file_ = file;
      }
    }
  }

  DatabaseType Type() const override { return DatabaseType(kSQLite); }

  Result<sql::Rows> Query(std::string_view q, const sql::Args& args) override {
    auto lock = take();
    if (!conn_) return base::fail(closed_error());
    auto r = conn_->fetch(q, args);
    release_if_closed();
    return r;
  }

  Status QueryEach(std::string_view q, const sql::Args& args, const sql::RowFunc& each) override {
    auto lock = take();
    if (!conn_) return base::fail(closed_error());
    auto r = conn_->fetch_each(q, args, each);
    release_if_closed();
    return r;
  }

  Result<sql::ExecResult> Exec(std::string_view q, const sql::Args& args) override {
    auto lock = take();
    if (!conn_) return base::fail(closed_error());
    auto r = conn_->run(q, args);
    release_if_closed();
    return r;
  }

  Result<std::unique_ptr<Tx>> Begin() override {
    auto lock = take();
    if (!conn_) return base::fail(closed_error());
    if (auto r = conn_->run("BEGIN"); !r) {
      release_if_closed();
      return base::fail(r.error());
    }
    return std::unique_ptr<Tx>(new SQLiteTx(shared_from_this(), std::move(lock)));
  }

  void LetWaitersIn(std::chrono::milliseconds bound) override {
    const uint64_t waiting = arrived_.load(std::memory_order_acquire);
    const auto until = std::chrono::steady_clock::now() + bound;
    while (served_.load(std::memory_order_acquire) < waiting &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  Status Ping() override {
    auto lock = take();
    if (!conn_) return base::fail(closed_error());
    return {};
  }

  // The header's file change counter (bytes 24-27) grows with every commit
  // of any connection in rollback-journal mode; bytes 18-19 are 2 in
  // write-ahead-log mode, where commits leave the counter alone. Read without
  // a lock: a commit still being written gives the old or the new counter,
  // and a reader that saw the new one waits for the commit on its next
  // statement.
  std::optional<uint64_t> DataVersion() override {
    if (header_file_ == nullptr) return std::nullopt;
    // Counted in before closed_ is looked at, so a closing connection waits
    // for this read (resetConn) and never frees the file under it.
    header_readers_.fetch_add(1);
    struct Out {
      std::atomic<int>& n;
      ~Out() { n.fetch_sub(1); }
    } out{header_readers_};
    if (closed_) return std::nullopt;
    unsigned char h[28];
    if (header_file_->pMethods->xRead(header_file_, h, sizeof h, 0) != SQLITE_OK) {
      return std::nullopt;
    }
    if (h[18] == 2 || h[19] == 2) return std::nullopt;
    const uint32_t counter = (uint32_t{h[24]} << 24) | (uint32_t{h[25]} << 16) |
                             (uint32_t{h[26]} << 8) | uint32_t{h[27]};
    return (epoch_ << 32) | counter;
  }

  void Close() override {
    closed_ = true;
    // A statement or transaction in progress holds the mutex and closes the
    // connection itself when it is done.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock()) resetConn();
  }

  // Called with mu_ held.
  void release_if_closed() {
    if (closed_) resetConn();
  }
  base::sqlite::Connection* conn() { return conn_.get(); }

 private:
  // Waiting for the connection is waiting one's turn behind a caller that is
  // working, so it is marked as such for the worker pool.
  std::unique_lock<base::AdaptiveMutex> take() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      arrived_.fetch_add(1, std::memory_order_acq_rel);
      {
        base::TurnWait wait;
        lock.lock();
      }
      served_.fetch_add(1, std::memory_order_acq_rel);
    }
    return lock;
  }

  // Called with closed_ set: no new header read starts.
  void resetConn() {
    while (header_readers_.load() != 0) std::this_thread::yield();
    conn_.reset();
  }

  static inline std::atomic<uint64_t> next_epoch_{1};

  sqlite3_file* header_file_ = nullptr;
  std::atomic<int> header_readers_{0};
  const uint64_t epoch_ = next_epoch_++;
  base::AdaptiveMutex mu_;
  // Callers that found the connection taken, and those of them that have had
  // it since: LetWaitersIn waits for the second to reach the first.
  std::atomic<uint64_t> arrived_{0};
  std::atomic<uint64_t> served_{0};
  std::unique_ptr<base::sqlite::Connection> conn_;
  std::atomic<bool> closed_{false};
};

SQLiteTx::~SQLiteTx() {
  if (lock_.owns_lock()) (void)finish("ROLLBACK");
}

Result<sql::Rows> SQLiteTx::Query(std::string_view q, const sql::Args& args) {
  if (!lock_.owns_lock() || db_->conn() == nullptr) {
    return base::fail("sql: transaction has already been committed or rolled back");
  }
  return db_->conn()->fetch(q, args);
}

Result<sql::ExecResult> SQLiteTx::Exec(std::string_view q, const sql::Args& args) {
  if (!lock_.owns_lock() || db_->conn() == nullptr) {
    return base::fail("sql: transaction has already been committed or rolled back");
  }
  return db_->conn()->run(q, args);
}

Status SQLiteTx::finish(const char* stmt) {
  if (!lock_.owns_lock()) return base::fail("sql: transaction has already been committed or rolled back");
  Status st;
  if (auto* conn = db_->conn(); conn != nullptr) {
    if (auto r = conn->run(stmt); !r) {
      st = base::fail(r.error());
      // A refused COMMIT (the file locked by another program) leaves the
      // transaction open; the connection must not go back to others inside it.
      if (sqlite3_get_autocommit(conn->raw()) == 0) (void)conn->run("ROLLBACK");
      // Still inside it: no later statement may join a transaction that will
      // never commit, so the handle stops here.
      if (sqlite3_get_autocommit(conn->raw()) == 0) db_->Close();
    }
  }
  db_->release_if_closed();
  lock_.unlock();
  return st;
}

std::string parent_dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

base::Error refusal(const std::string& path, std::string_view why) {
  return base::Error(path + ": " + std::string(why), base::ErrorKind::kInvalidInput);
}

std::string_view kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The file a database is opened from: a regular file, found there or made
// here, and nothing else. It is held by a descriptor that only names it
// (O_PATH): taking one reads nothing from a device or FIFO, and letting it go
// drops none of this process's locks on the file, as closing a readable
// descriptor of it would (another handle of this process may be writing it).
class DatabaseFile {
 public:
  DatabaseFile() = default;
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;
  ~DatabaseFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Takes the regular file at `path`, or creates it with mode 0600 (and
  // folders for it) when nothing is there. A folder, device, FIFO, socket or
  // symbolic link is refused untouched.
  Status Take(const std::string& path) {
    fd_ = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) return Create(path);
    if (fd_ < 0) return base::fail(base::Error(path + ": " + std::strerror(errno)));
    if (::fstat(fd_, &st_) != 0) return base::fail(base::Error(path + ": " + std::strerror(errno)));
    if (!S_ISREG(st_.st_mode)) {
      return base::fail(refusal(
          path, std::string("is ") + std::string(kindOf(st_.st_mode)) + ", not a database file"));
    }
    return {};
  }

  // The path still names the file taken.
  bool StillAt(const std::string& path) const {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && sameFile(now, st_);
  }

  // The name SQLite is to open: the path with its folders resolved, since
  // it refuses a link anywhere on the way. Whatever the resolved folders
  // name by the time SQLite opens it, OpenedBy tells whether it was this file.
  Result<std::string> OpenName(const std::string& path) const {
    std::string dir = parent_dir(path);
    if (dir.empty()) dir = ".";
    const std::string name = path.substr(path.find_last_of('/') + 1);
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return base::fail(base::Error(path + ": " + std::strerror(errno)));
    std::string out = real;
    std::free(real);
    if (out != "/") out += '/';
    return out + name;
  }

  // SQLite's own descriptor has this file open. Checked before the
  // connection reads or writes anything, so a file swapped in for it is
  // never touched: a path stat'ed after the open would only say what the
  // path names by then (a file renamed in for the open and out again would
  // pass).
  Status OpenedBy(const base::sqlite::Connection& conn, const std::string& path) const {
    auto held = conn.main_file();
    if (!held) return base::fail(base::wrap(path, held.error()));
    if (*held != base::sqlite::FileID{static_cast<uint64_t>(st_.st_dev),
                                      static_cast<uint64_t>(st_.st_ino)}) {
      return base::fail(refusal(path, "was replaced while it was being opened"));
    }
    return {};
  }

  // Narrows the file to its PrivateMode through the descriptor, never
  // through the path. A file of another owner keeps its mode: it is not
  // ours to change.
  void MakePrivate() const {
    const unsigned want = base::PrivateMode(st_.st_mode);
    if (created_ || fd_ < 0 || !ours() || (st_.st_mode & 07777) == want) return;
    // fchmod refuses a descriptor that only names the file; its entry in
    // /proc is that very file, whatever the path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    (void)::chmod(self.c_str(), want);
  }

  // The user took the write permission from the file: it is opened for
  // reading, also where the system would let this process write (root).
  bool ReadOnly() const { return !created_ && ours() && (st_.st_mode & S_IWUSR) == 0; }

  // A file made here for a database that then failed to open goes again.
  void RemoveIfCreated(const std::string& path) const {
    if (created_ && StillAt(path)) ::unlink(path.c_str());
  }

 private:
  Status Create(const std::string& path) {
    if (auto dir = parent_dir(path); !dir.empty()) {
      // Folders made for a workspace file are as private as the data folder.
      if (auto st = base::MakeDirs(dir, 0700); !st) {
        return base::fail_wrap("failed to create directory", st.error());
      }
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(base::Error(path + ": " + std::strerror(errno)));
    // The umask may have narrowed it. A new file: no lock on it to drop.
    const bool ok = ::fchmod(fd, 0600) == 0 && ::fstat(fd, &st_) == 0;
    const int err = errno;
    ::close(fd);
    created_ = true;
    if (!ok) {
      RemoveIfCreated(path);
      return base::fail(base::Error(path + ": " + std::strerror(err)));
    }
    return {};
  }

  bool ours() const { return st_.st_uid == ::geteuid(); }

  int fd_ = -1;
  bool created_ = false;
  struct stat st_ {};
};

// storage_classes (database.hpp says what it gives): telling which values a
// reader could refuse costs one call a row this way, where SQL's own tests
// of each value cost several times as much.
static_assert(int(StorageClass::kInteger) == SQLITE_INTEGER &&
              int(StorageClass::kReal) == SQLITE_FLOAT && int(StorageClass::kText) == SQLITE_TEXT &&
              int(StorageClass::kBlob) == SQLITE_BLOB && int(StorageClass::kNull) == SQLITE_NULL);
void storageClasses(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc > kMaxStorageClassArgs) {
    sqlite3_result_error(ctx, "storage_classes: too many arguments", -1);
    return;
  }
  sqlite3_int64 out = 0;
  for (int i = 0; i < argc; ++i) {
    out |= static_cast<sqlite3_int64>(sqlite3_value_type(argv[i])) << (3 * i);
  }
  sqlite3_result_int64(ctx, out);
}

}  // namespace

Result<Handle> initSQLite(const std::string& given) {
  std::string path = given;
  if (path.empty()) {
    auto dir = appconfig::DataDir();
    path = dir ? appconfig::SQLitePath(*dir) : "velquin.db";
  } else if (path.front() != '/') {
    if (auto dir = appconfig::DataDir()) path = base::JoinPath(*dir, path);
  }
  DatabaseFile file;
  if (auto st = file.Take(path); !st) return base::fail(st.error());
  // On every failure below, a file made for this open goes again.
  struct Undo {
    const DatabaseFile& file;
    const std::string& path;
    bool armed = true;
    ~Undo() {
      if (armed) file.RemoveIfCreated(path);
    }
  } undo{file, path};
  auto name = file.OpenName(path);
  if (!name) return base::fail(name.error());
  // The file is there (taken or made above): SQLite makes none, and follows
  // no link to another.
  auto conn = base::sqlite::Connection::open(
      *name, {.follow_links = false, .create = false, .read_only = file.ReadOnly()});
  if (!conn) {
    // No link was there when it was taken, and the folders were resolved.
    if (conn.error().is(base::ErrorKind::kInvalidInput) || !file.StillAt(path)) {
      return base::fail(refusal(path, "was replaced while it was being opened"));
    }
    return base::fail(conn.error());
  }
  if (auto st = file.OpenedBy(**conn, path); !st) return base::fail(st.error());
  if (sqlite3_create_function_v2((*conn)->raw(), "storage_classes", -1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 storageClasses, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return base::fail_wrap("failed to register storage_classes",
                           base::Error(sqlite3_errmsg((*conn)->raw())));
  }
  if (auto r = (*conn)->run("PRAGMA foreign_keys = ON"); !r) {
    return base::fail_wrap("failed to enable foreign keys", r.error());
  }
  // Opening reads nothing yet: reading the schema shows whether the file
  // holds a database at all (an empty file is an empty one). Only then is its
  // mode tightened (it holds environments and credentials in plain JSON); a
  // file with anything else in it stays as it was.
  if (auto r = (*conn)->fetch("SELECT COUNT(*) FROM sqlite_master"); !r) {
    if (sqlite3_errcode((*conn)->raw()) == SQLITE_NOTADB) {
      return base::fail(refusal(path, "holds something other than a database"));
    }
    return base::fail(r.error());
  }
  // Fewer syncs to the disk; a crash of the program still loses no commit.
  if (auto r = (*conn)->run("PRAGMA synchronous = NORMAL"); !r) {
    return base::fail_wrap("failed to set the sync mode", r.error());
  }
  undo.armed = false;
  file.MakePrivate();
  return Handle(std::make_shared<SQLiteDB>(std::move(*conn)));
}

}  // namespace velquin::database
