/*
 * Captures an X monitor or a single window as a live GStreamer video source. Starting it picks the
 * target and takes its size, which the offered caps then carry into negotiation. After that, each
 * frame waits for a slot on the pipeline clock, takes a buffer, has the pixels grabbed into it and
 * leaves stamped with the slot's running time. One state object per element links these steps:
 * settings and flags shared between threads are touched under the object lock, and a resized
 * window triggers a new negotiation before its next frame. When a window cannot be read for a
 * moment, the last good frame or a black one is sent.
 */
#include "screen_capture_source.hpp"

#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "x11_screen.hpp"

GST_DEBUG_CATEGORY_STATIC(kelvane_screen_capture_source_debug);
#define GST_CAT_DEFAULT kelvane_screen_capture_source_debug

namespace {

using kelvane::x11::GrabOutcome;
using kelvane::x11::MonitorInfo;
using kelvane::x11::ScreenConnection;
using kelvane::x11::ScreenRect;
using kelvane::x11::WindowReadMode;

constexpr gboolean DEFAULT_SHOW_CURSOR = FALSE;
constexpr gint DEFAULT_MONITOR_INDEX = -1;

// Without a frame rate from downstream (0/1 or none asked for) the screen is read at this pace.
constexpr gint UNSPECIFIED_RATE = 30;
// Upper end of the frame rate range in the pad template. It also bounds how short a slot can
// become: 1/60 s is 16666666 ns.
constexpr gint MAX_RATE = 60;

// GObject reserves property id 0, so the real ids start after it.
enum {
  PROP_0,
  PROP_SHOW_CURSOR,
  PROP_MONITOR_INDEX,
};

// What the application asked for. Starting works on a copy, so a changed window, read mode or
// monitor takes effect at the next start; only the cursor flag is read again for each frame. A
// window of 0 selects monitor capture.
struct Settings {
  bool show_cursor = DEFAULT_SHOW_CURSOR;
  gint monitor_index = DEFAULT_MONITOR_INDEX;
  guint64 window = 0;
  KelvaneWindowReadMode read_mode = KELVANE_WINDOW_READ_SCREEN;
};

// What the streaming side owns between start and stop; the object lock guards `settings`, `clock_wait`,
// `flushing` and the offered size (caps queries come from any thread), the rest belongs to the streaming
// thread (and to start/stop, which do not run with it).
struct SourceState {
  Settings settings;
  // Set only while the streaming thread waits on the clock, so that unlock can wake it.
  GstClockID clock_wait = nullptr;
  bool flushing = false;
  bool size_known = false;
  gint width = 0;  // the frame size that is (or will be) negotiated
  gint height = 0;

  // Present only between a successful start and stop; creating a frame without it returns
  // flushing.
  std::unique_ptr<ScreenConnection> screen;
  bool capture_window = false;
  uint32_t window = 0;
  WindowReadMode read_mode = WindowReadMode::screen;
  ScreenRect target;  // the monitor's rectangle, or the window's (origin in root coordinates)
  GstVideoInfo info;
  bool have_info = false;
  // The slot number of the latest frame, counted from running time zero. It jumps when slots are
  // missed, so it is not a count of frames sent.
  guint64 frame_number = 0;
  // Tells "no frame yet" from "slot 0 used". Without it, a first frame due in slot 0 would be
  // pushed on to slot 1.
  bool started_frames = false;
  // An owned reference to the last frame read successfully. It is dropped on a resize and on stop,
  // so a repeat has the negotiated size.
  GstBuffer* last_frame = nullptr;
};

// GObject allocates this block as raw zeroed memory and runs no C++ constructors, so the state
// with its C++ members lives behind a pointer, created in init and deleted in finalize.
struct KelvaneScreenCaptureSourcePrivate {
  SourceState* state;
};

// The feature goes in parentheses straight after the media type: "memory:Example" gives
// "video/x-raw(memory:Example), format=...", and null gives plain "video/x-raw, format=...".
std::string frame_caps_string(const char* feature) {
  std::string media = "video/x-raw";
  if (feature != nullptr) media += std::string("(") + feature + ")";
  return media + ", format=(string)BGRx, width=(int)[1, 32767], height=(int)[1, 32767], "
                 "framerate=(fraction)[0/1, " + std::to_string(MAX_RATE) + "/1], pixel-aspect-ratio=(fraction)1/1";
}

}  // namespace

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(KelvaneScreenCaptureSource, kelvane_screen_capture_source, GST_TYPE_PUSH_SRC)

static SourceState& state_of(gpointer self) {
  auto* priv = static_cast<KelvaneScreenCaptureSourcePrivate*>(
      kelvane_screen_capture_source_get_instance_private(KELVANE_SCREEN_CAPTURE_SOURCE(self)));
  return *priv->state;
}

// To be called from a subclass's class initialisation: this abstract class adds no template
// itself, and GstBaseSrc looks up the one named "src" when an instance is created.
void kelvane_screen_capture_source_class_add_src_template(GstElementClass* element_class,
                                                          const char* memory_feature) {
  GstCaps* caps = gst_caps_from_string(frame_caps_string(memory_feature).c_str());
  gst_element_class_add_pad_template(element_class,
                                     gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
  // The template holds its own reference to the caps, so the one made here is released.
  gst_caps_unref(caps);
}

// Only stores the choice. A running capture keeps its window until the element is stopped and
// started again.
void kelvane_screen_capture_source_set_window(KelvaneScreenCaptureSource* self, guint64 window) {
  GST_OBJECT_LOCK(self);
  state_of(self).settings.window = window;
  GST_OBJECT_UNLOCK(self);
}

guint64 kelvane_screen_capture_source_get_window(KelvaneScreenCaptureSource* self) {
  GST_OBJECT_LOCK(self);
  guint64 window = state_of(self).settings.window;
  GST_OBJECT_UNLOCK(self);
  return window;
}

// Read at start like the window id, and without effect when a monitor is captured.
void kelvane_screen_capture_source_set_window_read_mode(KelvaneScreenCaptureSource* self,
                                                        KelvaneWindowReadMode mode) {
  GST_OBJECT_LOCK(self);
  state_of(self).settings.read_mode = mode;
  GST_OBJECT_UNLOCK(self);
}

KelvaneWindowReadMode kelvane_screen_capture_source_get_window_read_mode(KelvaneScreenCaptureSource* self) {
  GST_OBJECT_LOCK(self);
  KelvaneWindowReadMode mode = state_of(self).settings.read_mode;
  GST_OBJECT_UNLOCK(self);
  return mode;
}

// The lock is needed because the application may set properties while the streaming thread reads
// the cursor flag.
static void kelvane_screen_capture_source_set_property(GObject* object, guint prop_id, const GValue* value,
                                                       GParamSpec* pspec) {
  SourceState& state = state_of(object);
  GST_OBJECT_LOCK(object);
  switch (prop_id) {
    case PROP_SHOW_CURSOR:
      state.settings.show_cursor = g_value_get_boolean(value);
      break;
    case PROP_MONITOR_INDEX:
      state.settings.monitor_index = g_value_get_int(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(object);
}

static void kelvane_screen_capture_source_get_property(GObject* object, guint prop_id, GValue* value,
                                                       GParamSpec* pspec) {
  SourceState& state = state_of(object);
  GST_OBJECT_LOCK(object);
  switch (prop_id) {
    case PROP_SHOW_CURSOR:
      g_value_set_boolean(value, state.settings.show_cursor);
      break;
    case PROP_MONITOR_INDEX:
      g_value_set_int(value, state.settings.monitor_index);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(object);
}

// Deleting the state runs the destructors of its C++ members. The parent's finalize comes last, as
// the private block must still be there when its pointer is read.
static void kelvane_screen_capture_source_finalize(GObject* object) {
  auto* priv = static_cast<KelvaneScreenCaptureSourcePrivate*>(
      kelvane_screen_capture_source_get_instance_private(KELVANE_SCREEN_CAPTURE_SOURCE(object)));
  delete priv->state;
  G_OBJECT_CLASS(kelvane_screen_capture_source_parent_class)->finalize(object);
}

// Lists monitors for log and error texts in the X geometry style, for example "0: A 1920x1080+0+0,
// 1: B 1280x720+1920+0". The leading number is the position in the given list, so a list of one
// entry shows 0.
static std::string describe_monitors(const std::vector<MonitorInfo>& monitors) {
  std::string text;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const ScreenRect& r = monitors[i].rect;
    if (i > 0) text += ", ";
    text += std::to_string(i) + ": " + monitors[i].name + " " + std::to_string(r.width) + "x" +
            std::to_string(r.height) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
  }
  return text;
}

static gboolean kelvane_screen_capture_source_start(GstBaseSrc* base) {
  SourceState& state = state_of(base);
  GST_OBJECT_LOCK(base);
  // A copy taken under the lock, so that the rest of the start sees one consistent set of values
  // and makes its X calls without holding the lock.
  Settings settings = state.settings;
  state.flushing = false;
  GST_OBJECT_UNLOCK(base);

  std::string error;
  std::unique_ptr<ScreenConnection> screen = ScreenConnection::open("", error);
  if (!screen) {
    GST_ELEMENT_ERROR(base, RESOURCE, OPEN_READ, ("Could not open the X display."), ("%s", error.c_str()));
    return FALSE;
  }

  // A window takes precedence over the monitor index, which is then not looked at.
  if (settings.window != 0) {
    std::optional<ScreenRect> rect;
    // X window ids have 32 bits while the setting has 64. A larger value leaves the rectangle
    // empty and ends as "does not exist" instead of being cut down to the id of some other window.
    if (settings.window <= std::numeric_limits<uint32_t>::max())
      rect = screen->window_rect(static_cast<uint32_t>(settings.window));
    if (!rect) {
      GST_ELEMENT_ERROR(base, RESOURCE, NOT_FOUND,
                        ("Window 0x%" G_GINT64_MODIFIER "x does not exist.", settings.window),
                        ("no such window on X display %s", screen->display_name().c_str()));
      return FALSE;
    }
    state.capture_window = true;
    state.window = static_cast<uint32_t>(settings.window);
    state.read_mode = settings.read_mode == KELVANE_WINDOW_READ_CONTENTS ? WindowReadMode::contents
                                                                         : WindowReadMode::screen;
    if (state.read_mode == WindowReadMode::contents) screen->keep_window_contents(state.window);
    state.target = *rect;
    GST_INFO_OBJECT(base, "capturing window 0x%x (%dx%d)", state.window, rect->width, rect->height);
  } else {
    std::vector<MonitorInfo> monitors = screen->monitors();
    gint index = settings.monitor_index;
    // A negative index means the primary monitor, or the first in the list if none is marked
    // primary.
    if (index < 0) {
      auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
      index = primary != monitors.end() ? static_cast<gint>(primary - monitors.begin()) : 0;
    }
    // Also catches an empty monitor list: the index is then 0 and the size 0, so the start fails
    // before the list is accessed.
    if (static_cast<size_t>(index) >= monitors.size()) {
      GST_ELEMENT_ERROR(base, RESOURCE, NOT_FOUND,
                        ("Monitor %d does not exist; the display has %u monitor(s).", settings.monitor_index,
                         static_cast<unsigned>(monitors.size())),
                        ("monitors of X display %s: %s", screen->display_name().c_str(),
                         describe_monitors(monitors).c_str()));
      return FALSE;
    }
    state.capture_window = false;
    state.target = monitors[static_cast<size_t>(index)].rect;
    GST_INFO_OBJECT(base, "capturing monitor %d (%s)", index, describe_monitors({monitors[index]}).c_str());
  }

  // Reached only once a target is found. On the earlier error returns the connection is still
  // local and closes by itself, leaving the element without a screen.
  state.screen = std::move(screen);
  // From here on caps queries report the target's fixed size. They may come from other threads,
  // hence the lock around the three fields.
  GST_OBJECT_LOCK(base);
  state.width = state.target.width;
  state.height = state.target.height;
  state.size_known = true;
  GST_OBJECT_UNLOCK(base);
  // Caps and slot numbers from an earlier run must not carry over: no frame is produced until caps
  // are set again, and the first slot is worked out afresh from the clock.
  state.have_info = false;
  state.frame_number = 0;
  state.started_frames = false;
  return TRUE;
}

static gboolean kelvane_screen_capture_source_stop(GstBaseSrc* base) {
  SourceState& state = state_of(base);
  GST_OBJECT_LOCK(base);
  // Opens the offered size again, since the next start may choose another target.
  state.size_known = false;
  GST_OBJECT_UNLOCK(base);
  state.screen.reset();
  gst_clear_buffer(&state.last_frame);
  state.have_info = false;
  return TRUE;
}

static GstCaps* kelvane_screen_capture_source_get_caps(GstBaseSrc* base, GstCaps* filter) {
  SourceState& state = state_of(base);
  GstCaps* caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
  // Until started the size is open; afterwards it is the target's.
  GST_OBJECT_LOCK(base);
  const bool size_known = state.size_known;
  const gint width = state.width, height = state.height;
  GST_OBJECT_UNLOCK(base);
  if (size_known) {
    // The template's caps are shared, so the size is written into a copy.
    caps = gst_caps_make_writable(caps);
    gst_caps_set_simple(caps, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
  }
  if (filter != nullptr) {
    // With this mode the result follows the filter's order of preference. The intersection is a
    // new object, so the old caps are released.
    GstCaps* intersection = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = intersection;
  }
  return caps;
}

// Settles what negotiation left open. Only the first structure is kept, and the rate nearest to 30
// is taken from what it allows: a range of 0/1 to 60/1 gives 30/1, while a peer that accepts only
// 15/1 gets 15/1. The parent class fixes the remaining fields.
static GstCaps* kelvane_screen_capture_source_fixate(GstBaseSrc* base, GstCaps* caps) {
  caps = gst_caps_make_writable(caps);
  caps = gst_caps_truncate(caps);
  GstStructure* structure = gst_caps_get_structure(caps, 0);
  gst_structure_fixate_field_nearest_fraction(structure, "framerate", UNSPECIFIED_RATE, 1);
  return GST_BASE_SRC_CLASS(kelvane_screen_capture_source_parent_class)->fixate(base, caps);
}

static gboolean kelvane_screen_capture_source_set_caps(GstBaseSrc* base, GstCaps* caps) {
  SourceState& state = state_of(base);
  // Parsed into a local first, so that caps which cannot be read leave the previous layout in
  // place.
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return FALSE;
  state.info = info;
  state.have_info = true;
  GST_DEBUG_OBJECT(base, "negotiated %" GST_PTR_FORMAT, caps);
  return TRUE;
}

// Length of one slot in nanoseconds, rounded down: 60/1 gives 16666666 and 30000/1001 gives
// 33366666. A rate of 0/1 falls back to 30 frames a second, or 33333333. Slot computation divides
// by this value, so it must never be zero.
static GstClockTime frame_duration(const GstVideoInfo& info) {
  if (info.fps_n <= 0 || info.fps_d <= 0) return gst_util_uint64_scale_int(GST_SECOND, 1, UNSPECIFIED_RATE);
  return gst_util_uint64_scale_int(GST_SECOND, info.fps_d, info.fps_n);
}

static gboolean kelvane_screen_capture_source_query(GstBaseSrc* base, GstQuery* query) {
  SourceState& state = state_of(base);
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    // The latency depends on the negotiated rate, so before caps are set the query goes
    // unanswered.
    if (!state.have_info) return FALSE;
    // A frame is read at the start of its slot, so it is at most one frame late.
    GstClockTime latency = frame_duration(state.info);
    gst_query_set_latency(query, TRUE, latency, latency);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(kelvane_screen_capture_source_parent_class)->query(base, query);
}

// Frames come from a pool made ready with as many as the live pipeline holds at once in its usual flow (the
// frame being read, the last one kept for repeats, two waiting for the encoder and one in it, and those of the
// recording's and the preview's branches). Allocated afresh each time, full frames of megabytes each were left
// scattered in the heap as the number in flight changed, and a long stream's memory kept creeping up a frame at
// a time; from a pool they are reused, and the frames a stream needs are taken when it starts.
// The pool has no upper bound, so a branch that holds frames for longer never holds up the capture.
constexpr guint ready_frames = 8;

// Raises the buffer pool figures in the allocation query, then lets the parent class choose and
// configure the pool. Caps that are missing or cannot be parsed leave the query as it came.
static gboolean kelvane_screen_capture_source_decide_allocation(GstBaseSrc* base, GstQuery* query) {
  GstCaps* caps = nullptr;
  gst_query_parse_allocation(query, &caps, nullptr);
  GstVideoInfo info;
  if (caps != nullptr && gst_video_info_from_caps(&info, caps)) {
    GstBufferPool* pool = nullptr;
    guint size = 0, min = 0, max = 0;
    const bool offered = gst_query_get_n_allocation_pools(query) > 0;
    if (offered) gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    // Keeps a larger size asked for by downstream, but never goes below one whole frame.
    size = std::max<guint>(size, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)));
    min = std::max(min, ready_frames);
    // A maximum of 0 means no limit. A limit set by downstream is kept unless it lies below the
    // new minimum: an offer of 2 to 4 buffers becomes 8 to 8.
    if (max != 0 && max < min) max = min;
    if (offered)
      gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    else
      gst_query_add_allocation_pool(query, nullptr, size, min, max);
    // Parsing the offered pool returned a reference of our own; the query keeps its own.
    if (pool != nullptr) gst_object_unref(pool);
  }
  return GST_BASE_SRC_CLASS(kelvane_screen_capture_source_parent_class)->decide_allocation(base, query);
}

// Called from another thread to get the streaming thread out of its wait. The flag covers a wait
// not yet registered, and unscheduling ends one already under way. Both happen under the lock, so
// the clock id cannot be released in between.
static gboolean kelvane_screen_capture_source_unlock(GstBaseSrc* base) {
  SourceState& state = state_of(base);
  GST_OBJECT_LOCK(base);
  state.flushing = true;
  if (state.clock_wait != nullptr) gst_clock_id_unschedule(state.clock_wait);
  GST_OBJECT_UNLOCK(base);
  return TRUE;
}

// Without this reset each later wait would return flushing at once.
static gboolean kelvane_screen_capture_source_unlock_stop(GstBaseSrc* base) {
  SourceState& state = state_of(base);
  GST_OBJECT_LOCK(base);
  state.flushing = false;
  GST_OBJECT_UNLOCK(base);
  return TRUE;
}

// Waits for the next frame slot on the pipeline clock; gives the slot's running time.
static GstFlowReturn wait_for_slot(GstBaseSrc* base, SourceState& state, GstClockTime duration,
                                   GstClockTime& slot_time) {
  GstClock* clock = gst_element_get_clock(GST_ELEMENT(base));
  if (clock == nullptr) {
    // Not in a running pipeline (no clock handed out yet): pace against the wall clock.
    g_usleep(duration / GST_USECOND);
    slot_time = GST_CLOCK_TIME_NONE;
    return GST_FLOW_OK;
  }
  GstClockTime base_time = gst_element_get_base_time(GST_ELEMENT(base));
  GstClockTime now = gst_clock_get_time(clock);
  // Time since the pipeline began to run, held at 0 while the clock is still short of the base
  // time, where the unsigned subtraction would wrap.
  GstClockTime running = now > base_time ? now - base_time : 0;

  // Rounds up to the next slot boundary. With slots of 33333333 ns and a running time of 50 ms
  // this gives slot 2, at 66666666 ns. At 120 ms it gives slot 4, so slots missed by a slow
  // capture are skipped and not made up in a burst.
  guint64 slot = (running + duration - 1) / duration;
  // A frame finished within its own slot, or a clock that stepped back, could yield a slot already
  // used. Moving on to the next one keeps timestamps strictly rising within a run.
  if (state.started_frames && slot <= state.frame_number) slot = state.frame_number + 1;
  state.frame_number = slot;
  state.started_frames = true;
  slot_time = slot * duration;

  GstClockID wait = gst_clock_new_single_shot_id(clock, base_time + slot_time);
  GST_OBJECT_LOCK(base);
  // The flag is checked and the wait published under one lock. Were they apart, an unlock falling
  // between them would find nothing to wake and the thread would sleep out its slot.
  if (state.flushing) {
    GST_OBJECT_UNLOCK(base);
    gst_clock_id_unref(wait);
    gst_object_unref(clock);
    return GST_FLOW_FLUSHING;
  }
  state.clock_wait = wait;
  GST_OBJECT_UNLOCK(base);

  GstClockReturn result = gst_clock_id_wait(wait, nullptr);

  GST_OBJECT_LOCK(base);
  // Withdrawn under the lock before the id is released, so that unlock never unschedules a freed
  // id.
  state.clock_wait = nullptr;
  bool flushing = state.flushing;
  GST_OBJECT_UNLOCK(base);
  gst_clock_id_unref(wait);
  gst_object_unref(clock);
  // A slot whose time had already passed when the wait began also counts as reached; its frame
  // still goes out.
  if (flushing || result == GST_CLOCK_UNSCHEDULED) return GST_FLOW_FLUSHING;
  return GST_FLOW_OK;
}

// The frame to send when the window cannot be read just now: the last one seen, or black.
static GstBuffer* repeat_or_black(SourceState& state, GstBuffer* buffer) {
  // Takes over the caller's buffer and returns one the caller owns. The copy gets its own
  // timestamps, so stamping the repeat leaves those of the kept frame alone.
  if (state.last_frame != nullptr) {
    gst_buffer_unref(buffer);
    return gst_buffer_copy(state.last_frame);
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &state.info, buffer, GST_MAP_WRITE)) return buffer;
  // Zero in all four bytes of a BGRx pixel is black. Clearing goes row by row because the stride
  // may be wider than the visible pixels.
  for (gint row = 0; row < GST_VIDEO_FRAME_HEIGHT(&frame); ++row)
    memset(static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) + row * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
           0, GST_VIDEO_FRAME_WIDTH(&frame) * 4);
  gst_video_frame_unmap(&frame);
  return buffer;
}

static GstFlowReturn kelvane_screen_capture_source_create(GstPushSrc* push, GstBuffer** out) {
  GstBaseSrc* base = GST_BASE_SRC(push);
  SourceState& state = state_of(push);
  if (!state.screen) return GST_FLOW_FLUSHING;

  // Read for each frame, so the cursor can be switched while playing.
  GST_OBJECT_LOCK(push);
  const bool show_cursor = state.settings.show_cursor;
  GST_OBJECT_UNLOCK(push);

  // A window that changed size is followed: the frames take its new size.
  if (state.capture_window) {
    std::optional<ScreenRect> rect = state.screen->window_rect(state.window);
    if (!rect) {
      GST_ELEMENT_ERROR(push, RESOURCE, NOT_FOUND, ("The captured window 0x%x is gone.", state.window),
                        ("it was closed while capturing"));
      return GST_FLOW_ERROR;
    }
    // Updated even when only the position changed, because the cursor is drawn relative to the
    // window's origin.
    state.target = *rect;
    GST_OBJECT_LOCK(push);
    const bool resized = rect->width != state.width || rect->height != state.height;
    state.width = rect->width;
    state.height = rect->height;
    GST_OBJECT_UNLOCK(push);
    if (resized) {
      GST_INFO_OBJECT(push, "window resized to %dx%d", rect->width, rect->height);
      // The kept frame has the old size and must not be repeated under the new caps.
      gst_clear_buffer(&state.last_frame);
      // The new size is stored before this call because negotiation asks for our caps again and
      // has to find it there. Setting the agreed caps then refreshes the frame layout used below.
      if (!gst_base_src_negotiate(base)) return GST_FLOW_NOT_NEGOTIATED;
    }
  }
  if (!state.have_info) return GST_FLOW_NOT_NEGOTIATED;

  // Computed after a possible renegotiation, which may have changed the rate.
  const GstClockTime duration = frame_duration(state.info);
  GstClockTime slot_time = GST_CLOCK_TIME_NONE;
  // The wait comes before the buffer is taken, so no pool buffer is held idle and the pixels are
  // read at the slot's start.
  GstFlowReturn ret = wait_for_slot(base, state, duration, slot_time);
  if (ret != GST_FLOW_OK) return ret;

  GstBuffer* buffer = nullptr;
  const gsize size = GST_VIDEO_INFO_SIZE(&state.info);
  ret = GST_BASE_SRC_CLASS(kelvane_screen_capture_source_parent_class)->alloc(base, 0, size, &buffer);
  if (ret != GST_FLOW_OK) return ret;
  // A pool hands out buffers of its configured size, whatever size is asked for here. One too
  // small for the current layout is swapped for a fresh buffer.
  if (gst_buffer_get_size(buffer) < size) {
    gst_buffer_unref(buffer);
    buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  }

  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &state.info, buffer, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_ERROR(push, RESOURCE, FAILED, ("Could not write a video frame."), (nullptr));
    return GST_FLOW_ERROR;
  }
  auto* pixels = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  // The size comes from the negotiated layout, which the mapped buffer was sized for, and not from
  // the target rectangle.
  const int width = GST_VIDEO_INFO_WIDTH(&state.info);
  const int height = GST_VIDEO_INFO_HEIGHT(&state.info);

  std::string error;
  GrabOutcome outcome;
  if (state.capture_window) {
    outcome = state.screen->grab_window(state.window, state.read_mode, width, height, pixels, stride, error);
  } else {
    // The monitor's position on the root window combined with the negotiated frame size.
    ScreenRect rect{state.target.x, state.target.y, width, height};
    outcome = state.screen->grab_screen(rect, pixels, stride, error);
  }
  // The cursor is added only to a picture read successfully, while the buffer is still mapped. The
  // target's origin turns its position on the screen into one within the frame.
  if (outcome == GrabOutcome::ok && show_cursor)
    state.screen->draw_cursor(state.target.x, state.target.y, pixels, width, height, stride);
  // Unmapped before the outcome is handled, since the buffer may next be released or mapped again
  // to be blackened.
  gst_video_frame_unmap(&frame);

  switch (outcome) {
    case GrabOutcome::ok:
      // Adds a second reference to the buffer being sent. Downstream elements must then copy it
      // before changing it, which keeps the remembered picture as it was read.
      gst_buffer_replace(&state.last_frame, buffer);
      break;
    case GrabOutcome::unreadable:
      // Unmapped or mid-resize: keep the picture going with what was last seen.
      GST_LOG_OBJECT(push, "window unreadable for now; repeating the last frame");
      buffer = repeat_or_black(state, buffer);
      break;
    case GrabOutcome::gone:
      gst_buffer_unref(buffer);
      GST_ELEMENT_ERROR(push, RESOURCE, NOT_FOUND, ("The captured window 0x%x is gone.", state.window),
                        ("it was closed while capturing"));
      return GST_FLOW_ERROR;
    case GrabOutcome::failed:
      gst_buffer_unref(buffer);
      GST_ELEMENT_ERROR(push, RESOURCE, READ, ("Could not read the screen."), ("%s", error.c_str()));
      return GST_FLOW_ERROR;
  }
  // The slot's running time, not the moment the grab finished, so frames lie on an even grid. It
  // is unset when there was no clock to pace by.
  GST_BUFFER_PTS(buffer) = slot_time;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  // With a rate of 0/1 the 30-a-second slot is only a reading pace, so no duration is claimed.
  GST_BUFFER_DURATION(buffer) = state.info.fps_n > 0 ? duration : GST_CLOCK_TIME_NONE;
  *out = buffer;
  return GST_FLOW_OK;
}

static void kelvane_screen_capture_source_class_init(KelvaneScreenCaptureSourceClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  GstBaseSrcClass* basesrc_class = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass* pushsrc_class = GST_PUSH_SRC_CLASS(klass);

  gobject_class->set_property = kelvane_screen_capture_source_set_property;
  gobject_class->get_property = kelvane_screen_capture_source_get_property;
  gobject_class->finalize = kelvane_screen_capture_source_finalize;

  g_object_class_install_property(
      gobject_class, PROP_SHOW_CURSOR,
      g_param_spec_boolean("show-cursor", "Show Mouse Cursor", "Whether to draw the mouse cursor into the frames",
                           DEFAULT_SHOW_CURSOR,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                    GST_PARAM_MUTABLE_PLAYING)));
  // Marked as changeable up to the ready state, because the monitor is chosen once at start.
  g_object_class_install_property(
      gobject_class, PROP_MONITOR_INDEX,
      g_param_spec_int("monitor-index", "Monitor Index",
                       "Zero-based index of the monitor to capture, in the display's own order (-1 = primary "
                       "monitor)",
                       -1, G_MAXINT, DEFAULT_MONITOR_INDEX,
                       static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                GST_PARAM_MUTABLE_READY)));

  basesrc_class->start = kelvane_screen_capture_source_start;
  basesrc_class->stop = kelvane_screen_capture_source_stop;
  basesrc_class->get_caps = kelvane_screen_capture_source_get_caps;
  basesrc_class->fixate = kelvane_screen_capture_source_fixate;
  basesrc_class->set_caps = kelvane_screen_capture_source_set_caps;
  basesrc_class->query = kelvane_screen_capture_source_query;
  basesrc_class->decide_allocation = kelvane_screen_capture_source_decide_allocation;
  basesrc_class->unlock = kelvane_screen_capture_source_unlock;
  basesrc_class->unlock_stop = kelvane_screen_capture_source_unlock_stop;
  pushsrc_class->create = kelvane_screen_capture_source_create;

  GST_DEBUG_CATEGORY_INIT(kelvane_screen_capture_source_debug, "kelvanescreencapture", 0,
                          "Screen capture of the X server");
  gst_type_mark_as_plugin_api(KELVANE_TYPE_SCREEN_CAPTURE_SOURCE, static_cast<GstPluginAPIFlags>(0));
}

static void kelvane_screen_capture_source_init(KelvaneScreenCaptureSource* self) {
  auto* priv = static_cast<KelvaneScreenCaptureSourcePrivate*>(
      kelvane_screen_capture_source_get_instance_private(self));
  priv->state = new SourceState();
  gst_video_info_init(&priv->state->info);
  // A live source produces frames only while playing. Time format is needed because the buffers
  // are stamped with running time.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}
