/*
 * Starts GStreamer once for the process and moves pipelines between states with errors a person
 * can read. Failed state changes are explained by draining the pipeline's bus, where its elements
 * post their errors and warnings. Stopping goes through one bounded wait, which the guard for
 * half-built pipelines also uses.
 */
#include "gstreamer/gst_setup.hpp"

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "gstreamer/frame_allocator.hpp"
#include "support/debug_form.hpp"

namespace kelvane {

namespace {

// The wait for each message, not for the whole drain: a drain ends at the first 100 ms of silence,
// so it takes at least that long when there is a bus.
constexpr GstClockTime bus_pop_timeout = 100 * GST_MSECOND;
constexpr GstClockTime pipeline_start_wait = 5 * GST_SECOND;
constexpr GstClockTime stop_wait = 2 * GST_SECOND;
constexpr const char* em_dash_piece = " \xE2\x80\x94 ";  // space, U+2014, space

std::string optional_text(const gchar* text) {
  return text != nullptr ? debug_optional(std::string(text)) : "None";
}

}  // namespace

PoisonMutex<GstInitFlag>& gst_init_flag() {
  static PoisonMutex<GstInitFlag> flag;
  return flag;
}

Status init_gstreamer() {
  {
    auto guard = gst_init_flag().lock_or_panic();
    if (guard->initialized) {
      std::printf("[GStreamer] Already initialized, skipping init\n");
      std::fflush(stdout);
      return Status();
    }
  }
  GError* raw_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw_error)) {
    ErrorPtr error(raw_error);
    std::string description = error ? std::string(g_quark_to_string(error->domain)) + " (code " +
                                          std::to_string(error->code) + "): " + error->message
                                    : "unknown error";
    std::fprintf(stderr, "[GStreamer] Error during init: %s\n", description.c_str());
    return make_error("Failed to initialize GStreamer: " + description);
  }
  // Comes after gst_init_check, which sets up GStreamer's own allocators, and before the flag is
  // set, so a caller that finds the flag set also has the frame allocator in place. A failed
  // initialisation leaves the flag unset and the next call tries again.
  install_frame_allocator();
  std::printf("[GStreamer] Initialized successfully\n");
  std::fflush(stdout);
  gst_init_flag().lock_or_panic()->initialized = true;
  return Status();
}

std::string drain_bus_errors(GstElement* element) {
  BusRef bus = BusRef::adopt(gst_element_get_bus(element));
  if (!bus) return "";
  std::string detail;
  for (;;) {
    MessagePtr message(gst_bus_timed_pop(bus.get(), bus_pop_timeout));
    if (!message) return detail;
    const GstMessageType type = GST_MESSAGE_TYPE(message.get());
    // Messages of other types, state changes for instance, are popped and dropped too, so nothing
    // else should be relying on them.
    if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_WARNING) continue;

    GError* raw_error = nullptr;
    gchar* raw_debug = nullptr;
    if (type == GST_MESSAGE_ERROR) gst_message_parse_error(message.get(), &raw_error, &raw_debug);
    else gst_message_parse_warning(message.get(), &raw_error, &raw_debug);
    ErrorPtr error(raw_error);
    GCharPtr debug(raw_debug);

    GCharPtr source_path(GST_MESSAGE_SRC(message.get()) != nullptr
                             ? gst_object_get_path_string(GST_MESSAGE_SRC(message.get()))
                             : nullptr);
    detail += em_dash_piece;
    detail += type == GST_MESSAGE_ERROR ? "error" : "warning";
    detail += " from " + optional_text(source_path.get()) + ": ";
    detail += error ? error->message : "";
    detail += "  debug=" + optional_text(debug.get());
  }
}

// On success the element stays in READY. The detail is read from the pipeline's bus because a
// child's messages are forwarded there.
Status set_state_with_detail(GstElement* pipeline, GstElement* element) {
  if (gst_element_set_state(element, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) return Status();
  std::string detail = drain_bus_errors(pipeline);
  gst_element_set_state(element, GST_STATE_NULL);
  if (detail.empty()) detail = std::string(em_dash_piece) + "no detail on bus";
  return make_error("StateChangeError" + detail);
}

Status start_pipeline_with_detail(GstElement* pipeline) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return make_error("Failed to start pipeline: StateChangeError" + drain_bus_errors(pipeline));
  GstState current = GST_STATE_VOID_PENDING;
  GstState pending = GST_STATE_VOID_PENDING;
  // Only FAILURE is an error here. ASYNC after the full wait and NO_PREROLL, which live sources
  // return, both pass. After a failure the pipeline is not set back to NULL, so that is left to
  // the caller.
  if (gst_element_get_state(pipeline, &current, &pending, pipeline_start_wait) == GST_STATE_CHANGE_FAILURE)
    return make_error("Failed to get pipeline state: StateChangeError" + drain_bus_errors(pipeline));
  std::printf("Pipeline current state: %s, pending: %s\n", state_name(current), state_name(pending));
  std::fflush(stdout);
  return Status();
}

const char* state_name(GstState state) {
  switch (state) {
    case GST_STATE_VOID_PENDING: return "VoidPending";
    case GST_STATE_NULL: return "Null";
    case GST_STATE_READY: return "Ready";
    case GST_STATE_PAUSED: return "Paused";
    case GST_STATE_PLAYING: return "Playing";
  }
  return "Unknown";
}

void set_null_and_wait(GstElement* element, GstClockTime timeout) {
  gst_element_set_state(element, GST_STATE_NULL);
  gst_element_get_state(element, nullptr, nullptr, timeout);
}

ElementStopGuard::~ElementStopGuard() {
  // The local reference outlives the wait, so the element is in or on its way to NULL before this
  // reference is dropped; GStreamer requires NULL before an element is disposed.
  ElementRef element = take();
  if (!element) return;
  set_null_and_wait(element.get(), stop_wait);
}

void give_back_freed_memory() {
  // Goes before the trim, since it also frees the heap memory of the store's lists, which the trim
  // can then return.
  release_kept_frames();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kelvane
