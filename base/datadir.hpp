// The data folder both programs share ($XDG_CONFIG_HOME/com.velquin.app, else
// $HOME/.config/com.velquin.app) and helpers that keep its files private:
// environments and credentials are stored there in plain JSON, so the folder
// is 0700 and its files 0600. Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::base {

inline constexpr std::string_view kAppIdentifier = "com.velquin.app";

// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config.
Result<std::string> UserConfigDir();

// The data folder, created (with missing parents) when absent and tightened
// to 0700.
Result<std::string> DataDir();

// mkdir -p with the given mode for the folders it creates.
Status MakeDirs(const std::string& path, unsigned mode);

// Creates or truncates the file with mode 0600 and writes the content.
Status WritePrivateFile(const std::string& path, std::string_view content);

// Tightens an existing file to 0600; a missing file is fine.
Status MakePrivate(const std::string& path);

// a/b, without doubling the separator.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace velquin::base
