// What the live stream, the recording and the clip export share: GStreamer's one-time initialisation and the
// helpers that turn a failed state change into a readable message.
#pragma once

#include <gst/gst.h>

#include <string>

#include "gstreamer/gst_ptr.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"

namespace kelvane {

struct GstInitFlag {
  bool initialized = false;
};

// The process-wide flag, created on first use.
PoisonMutex<GstInitFlag>& gst_init_flag();

// Initialises GStreamer unless the flag says it is done. The flag's lock is not held during the
// initialisation itself, so two first callers may both initialise (GStreamer tolerates that).
Status init_gstreamer();

// The pending error and warning messages of the element's bus, each as
// " — error from Some(\"/path\"): message  debug=Some(\"...\")", in bus order. The messages are consumed.
std::string drain_bus_errors(GstElement* element);

// Sets `element` (of `pipeline`) to READY as a test that it opens; on failure the element goes back to NULL
// and the text is "StateChangeError" with the bus detail (or " — no detail on bus").
Status set_state_with_detail(GstElement* pipeline, GstElement* element);

// Sets the pipeline to PLAYING and waits up to 5 s for it; a change still in progress counts as started.
Status start_pipeline_with_detail(GstElement* pipeline);

// A pipeline's frames are reused while it runs (frame-sized blocks kept by the frame allocator, the rest by the
// heap); once it is gone, the kept blocks and the pages the heap leaves free go back to the system. Called after
// a live stream stops and after a clip export ends.
void give_back_freed_memory();

// "VoidPending", "Null", "Ready", "Paused", "Playing"
const char* state_name(GstState state);

// Stops and releases the element it still holds when it goes away (the half-built pipeline of a failed build).
class ElementStopGuard {
 public:
  ElementStopGuard() = default;
  explicit ElementStopGuard(ElementRef element) : element_(std::move(element)) {}
  ElementStopGuard(const ElementStopGuard&) = delete;
  ElementStopGuard& operator=(const ElementStopGuard&) = delete;
  ~ElementStopGuard();

  // Empties the guard: the owner takes the reference and nothing is stopped.
  ElementRef take() { return std::move(element_); }
  GstElement* get() const { return element_.element(); }

 private:
  ElementRef element_;
};

// Sets the element to NULL and waits at most `timeout` for it, ignoring the outcome.
void set_null_and_wait(GstElement* element, GstClockTime timeout);

}  // namespace kelvane
