// The shell's extensions that the page uses, in the order they are registered.
#pragma once

#include <memory>
#include <vector>

#include "shell/shell.hpp"

namespace kelvane::shell {

// shell service, HTTP client for the page, WebSocket client, opener, key-value store, updater, process
// control, native dialogs, desktop notifications.
std::vector<std::unique_ptr<Extension>> make_default_extensions();

}  // namespace kelvane::shell
