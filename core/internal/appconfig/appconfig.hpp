// Where the sidecar keeps its files: the shared data folder and the paths of
// its database and log inside it. Thread-safe (no shared state).
#pragma once

#include <string>

#include "base/datadir.hpp"
#include "base/error.hpp"

namespace velquin::appconfig {

// The data folder for the folder values the entry read once
// (config::LoadUserDirs), created when missing (mode 0700).
base::Result<std::string> DataDir(const base::UserDirs& dirs);

// The same for a caller that is handed no folder values: they are read
// through config::LoadUserDirs at the call.
base::Result<std::string> DataDir();

// dataDir/com.velquin.app.db
std::string SQLitePath(const std::string& data_dir);

// dataDir/app.log
std::string LogPath(const std::string& data_dir);

}  // namespace velquin::appconfig
