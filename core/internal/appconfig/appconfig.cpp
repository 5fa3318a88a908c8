#include "internal/appconfig/appconfig.hpp"

#include "base/datadir.hpp"

namespace velquin::appconfig {

base::Result<std::string> DataDir() { return base::DataDir(); }

std::string SQLitePath(const std::string& data_dir) {
  return base::JoinPath(data_dir, "com.velquin.app.db");
}

std::string LogPath(const std::string& data_dir) { return base::JoinPath(data_dir, "app.log"); }

}  // namespace velquin::appconfig
