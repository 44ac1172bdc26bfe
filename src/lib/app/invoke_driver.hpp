// Drives the native commands without the window: page calls as JSON lines in, answers and events as JSON
// lines out, through the same dispatcher, run time and texts as the page's calls.
#pragma once

#include <istream>

namespace kelvane {

// Reads calls {"id": 1, "cmd": "list_monitors", "args": {...}} from `input` until it ends, writes
// {"id": 1, "ok": value} or {"id": 1, "err": "text"} per answer and {"event": name, "payload": value} per event
// to the file descriptor `output_fd`, and returns when every started call has answered.
// "rawArgs" (an array of byte values) in place of "args" sends a raw byte payload.
void run_invoke_driver(std::istream& input, int output_fd);

}  // namespace kelvane
