// The process's ordinary end: what the native side finishes before the process goes.
#pragma once

#include <functional>

namespace kelvane {

// Stops the live stream as stop_stream does (which finishes a recording) and takes the Discord presence away.
// Safe to call with no stream and no presence; blocks for at most the stop's and the clear's own waits.
void shut_down_native_side();

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts from now on, and starts a
// thread that waits for either and then calls `on_signal` once. Call it before any other thread is started.
void end_on_termination_signals(std::function<void()> on_signal);

}  // namespace kelvane
