// The process extension: "restart" ends the event loop so the window closes cleanly, and the program then
// starts itself anew (the same executable path, which after an update holds the new program, with the same
// arguments and environment).
#pragma once

#include <filesystem>
#include <memory>

#include "shell/shell.hpp"

namespace kelvane::shell {

std::unique_ptr<Extension> make_process_extension();

// A folder to remove before the restart: the previous program an update replaced.
void remove_before_restart(std::filesystem::path folder);

// After the event loop has ended: removes the noted folders and, when a restart was asked for, replaces this
// process by the program. Returns (with the reason on standard error) only when that fails or none was asked.
void restart_if_requested();

}  // namespace kelvane::shell
