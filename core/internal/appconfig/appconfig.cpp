/*
 * Finds the data folder through base and joins fixed file names to it; a failed look-up comes back
 * as the Result's error, to be checked before building a path.
 */
#include "internal/appconfig/appconfig.hpp"

#include "internal/config/config.hpp"

namespace velquin::appconfig {

base::Result<std::string> DataDir(const base::UserDirs& dirs) { return base::DataDir(dirs); }

base::Result<std::string> DataDir() { return base::DataDir(config::LoadUserDirs()); }

std::string SQLitePath(const std::string& data_dir) {
  return base::JoinPath(data_dir, "com.velquin.app.db");
}

std::string LogPath(const std::string& data_dir) { return base::JoinPath(data_dir, "app.log"); }

}  // namespace velquin::appconfig
