// The shell's extensions that the page uses.
#pragma once

#include <memory>
#include <vector>

#include "shell/shell.hpp"

namespace kelvane::shell {

// Registered by the application, in this order: shell service, HTTP client for the page, WebSocket client,
// opener, key-value store, updater, process control, native dialogs, desktop notifications.
std::vector<std::unique_ptr<Extension>> make_default_extensions();

// Part of the shell itself, not registered: application information, paths, window geometry and the
// secret extension that seals the session token.
std::vector<std::unique_ptr<Extension>> make_builtin_extensions();

}  // namespace kelvane::shell
