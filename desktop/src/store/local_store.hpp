// The shell's local store: one SQLite connection shared by the native
// commands, the clipboard monitor and the sync client, and the two ways to
// open it (`init_database` at start-up, `open_database` when a workspace is
// activated).
//
// Thread safety: `LocalStore` is a shared handle (copies share one
// connection) whose connection sits behind the framework's FIFO lock
// (framework::AsyncMutex): waiters are granted it in the order they asked.
// `lock` blocks its thread (a worker of the run time or a thread of its own,
// never the main thread). Every use of the connection happens while holding a
// `LocalStore::Guard`; the store's operations take the connection from the
// caller and never lock themselves. `open_database` exchanges the connection
// inside the held guard, so no other holder sees the new file before its
// migrations have run or failed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/datadir.hpp"
#include "base/error.hpp"
#include "desktop/framework/runtime.hpp"
#include "desktop/src/store/connection.hpp"

namespace velquin::store {

inline constexpr std::string_view kDatabaseFile = "velquin.db";

class LocalStore {
 public:
  // `dirs`: the values the application-data folder is found from, as the
  // shell's settings read them. A store given none opens only the paths that
  // are taken as they are (see open_database).
  explicit LocalStore(std::unique_ptr<Connection> conn,
                      std::optional<base::UserDirs> dirs = std::nullopt);

  // Holds the store's lock for its lifetime. Move-only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Connection& conn() const { return **held_; }
    const std::optional<base::UserDirs>& user_dirs() const { return *dirs_; }
    // Puts `next` in the store's place and hands back the connection it held.
    std::unique_ptr<Connection> exchange(std::unique_ptr<Connection> next) {
      return std::exchange(*held_, std::move(next));
    }

   private:
    friend class LocalStore;
    using Held = framework::AsyncMutex<std::unique_ptr<Connection>>::Guard;
    Guard(Held held, std::shared_ptr<const std::optional<base::UserDirs>> dirs)
        : held_(std::move(held)), dirs_(std::move(dirs)) {}
    Held held_;
    std::shared_ptr<const std::optional<base::UserDirs>> dirs_;
  };

  // Waits for the lock in request order.
  Guard lock() const;
  // How many wait behind the holder at this moment (for tests).
  std::size_t waiting() const { return slot_->waiting(); }

 private:
  std::shared_ptr<framework::AsyncMutex<std::unique_ptr<Connection>>> slot_;
  // Set at construction, read-only after.
  std::shared_ptr<const std::optional<base::UserDirs>> dirs_;
};

// Opens `velquin.db` in the application-data folder that `dirs` give
// (created 0700, the file 0600), turns foreign keys on and applies the
// migrations. Prints nothing itself but the migration lines.
base::Result<std::unique_ptr<Connection>> init_database(const base::UserDirs& dirs);

// Reopens the held store on `path`: empty means the application-data folder
// itself; a text that begins with "/" or holds a ":" is taken as it is; any
// other text (one leading "./" removed) lives under the application-data
// folder. A store with folder values resolves (and creates) that folder
// first, whatever the path; one without takes only a path taken as it is.
// Every failure before the exchange leaves the store on its old file; a
// failing migration after it leaves the store on the new file.
base::Status open_database(LocalStore::Guard& held, std::string_view path);

// The file `open_database` opens for `path`, given the application-data folder.
std::string resolve_database_path(const std::string& data_dir, std::string_view path);

}  // namespace velquin::store
