// The data folder both programs share ($XDG_CONFIG_HOME/com.velquin.app, else
// $HOME/.config/com.velquin.app) and helpers that keep its files private:
// environments and credentials are stored there in plain JSON, so the folder
// is made 0700 and its files 0600, and ones found lose what group and others
// may do. The two environment values are read by each
// program's settings layer and handed in (`UserDirs`); nothing here reads the
// environment. Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::base {

inline constexpr std::string_view kAppIdentifier = "com.velquin.app";

// The values the per-user folders are found from, as the environment gave
// them (an unset variable is empty).
struct UserDirs {
  std::string xdg_config_home;  // $XDG_CONFIG_HOME
  std::string home;             // $HOME
};

// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config.
Result<std::string> UserConfigDir(const UserDirs& dirs);

// The mode an existing private file or folder is given: group and others
// lose every permission, and the owner keeps what it had, so a file the user
// made read-only stays read-only. Never wider than `mode`.
constexpr unsigned PrivateMode(unsigned mode) { return mode & 0700; }

// The data folder, created (with missing parents) with mode 0700 when absent,
// else narrowed to its PrivateMode.
Result<std::string> DataDir(const UserDirs& dirs);

// mkdir -p with the given mode for the folders it creates.
Status MakeDirs(const std::string& path, unsigned mode);

// Opens a file that must stay private, with the open(2) `flags` given
// (O_CREAT, O_TRUNC, O_APPEND...; close-on-exec is added): a file it creates
// has mode 0600 from the start, and one that existed is narrowed to its
// PrivateMode through the descriptor. A symbolic link in the file's place is
// refused, never followed, and so is anything but a regular file. The caller
// closes the descriptor.
Result<int> OpenPrivate(const std::string& path, int flags);

// Creates or truncates the file through OpenPrivate and writes the content.
Status WritePrivateFile(const std::string& path, std::string_view content);

// Narrows an existing file to its PrivateMode through OpenPrivate; a
// missing file is fine.
Status MakePrivate(const std::string& path);

// a/b, without doubling the separator.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace velquin::base
