// Opening an address or a local path with the desktop's default handler (the browser, the file manager).
#pragma once

#include <functional>
#include <string>

#include "support/result.hpp"

namespace kelvane::shell {

// Starts the default handler of `uri` and calls `done` on the GTK main thread. In a test run under
// automation, KELVANE_TEST_OPENER_LOG names a file that records each launch (one address a line) instead of
// starting anything.
void open_with_system_handler(const std::string& uri, std::function<void(Status)> done);

// "file://" + the percent-encoded absolute path; relative paths are refused by the caller.
std::string file_uri_for_path(const std::string& path);

// The application's data folder: $XDG_DATA_HOME (default ~/.local/share) joined with the identifier.
std::string app_data_dir(const std::string& identifier);

}  // namespace kelvane::shell
