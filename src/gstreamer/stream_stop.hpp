// Ending the live stream, and the thread that runs the stream's main loop (on which its bus watch runs).
#pragma once

#include <gst/gst.h>

#include "gstreamer/gst_ptr.hpp"
#include "support/result.hpp"

namespace kelvane {

// Finalises a recording, tells the statistics thread to end, removes the bus watch, stops and releases the
// pipeline, ends the main loop and empties the preview slot. Never fails; stopping without a stream only
// empties the preview slot.
void stop_stream_pipeline();

// The same stop, answering what became of a recording that was attached: its failure when it had failed on
// its way (a full disk), success otherwise. The stream stops either way.
Status stop_stream_telling_recording();

struct StreamState;
// The same on a StreamState whose lock the caller holds and keeps.
Status stop_stream_locked(StreamState& state);

// The main-loop thread's body: runs the loop on its own context until it is quit, then lets it go.
void run_main_loop(MainLoopPtr loop);

// Makes the loop end: at once when it runs, or as soon as it starts when its thread has not got there yet.
void quit_main_loop(GMainLoop* loop);

// How many stream main-loop threads are running right now.
int running_stream_loops();

}  // namespace kelvane
