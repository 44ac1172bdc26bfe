// Installing a verified update: the archive (a gzip-compressed tar of the program folder) is unpacked beside
// the installed folder and swapped in by rename, so that whatever fails, one complete program stays at the
// installed path.
#pragma once

#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace kelvane::shell {

struct InstalledUpdate {
  // The folder that now holds the program that was running, to be removed once it no longer runs.
  std::filesystem::path previous_folder;
};

// Refuses a folder that is not an installed program (a build folder, for one), which an update must never
// replace.
Status check_installed_folder(const std::filesystem::path& installed_folder, const std::string& executable_name);

// Unpacks `archive` (already verified) into a new folder beside `installed_folder`, checks that it holds one
// program folder with an executable `executable_name`, and swaps it in. On failure nothing at the installed
// path has changed and the unpacked files are removed.
Result<InstalledUpdate> install_update_archive(const std::filesystem::path& archive,
                                               const std::filesystem::path& installed_folder,
                                               const std::string& executable_name);

}  // namespace kelvane::shell
