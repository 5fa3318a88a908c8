// Update packages: a gzip-compressed tar archive of the program folder
// (regular files and folders only), and their installation in place of the
// installed folder.
//
// Installing unpacks into a fresh folder beside the installed one, checks it
// holds the program, and then exchanges the two folders in one rename
// (renameat2 RENAME_EXCHANGE; where the file system lacks it, two renames
// with the old folder put back on failure). Any failure before the exchange
// leaves the installed folder as it was. Entries that would leave the folder
// (absolute paths, "..") and links of any kind are refused.
//
// Owner: h-config (updater plugin). Thread safety: the functions share no
// state; two installs into the same folder at once are the caller's to prevent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velquin::framework::updater {

// Unpacks a .tar.gz archive into `dest`, an empty existing folder.
base::Status extract_tar_gz(std::string_view archive, const std::filesystem::path& dest);

// The marker file at the top of every package, and so of every folder an
// update installed: only such a folder is ever replaced (never, say, a
// system folder that a distribution's package put the program in).
inline constexpr std::string_view kPackageMarker = ".velquin-package";

// Replaces the folder `install_dir` with the archive's content. The folder
// must hold the marker; the archive must hold the marker and the executable
// regular file `required_program` at its top level.
base::Status install_package(std::string_view archive, const std::filesystem::path& install_dir,
                             std::string_view required_program);

}  // namespace velquin::framework::updater
