/*
 * Implements the wasapi2src element, which records from an input, from an output's monitor, or
 * from a mix of chosen programs' sound. GstAudioSrc drives it: open connects and resolves the
 * device, get_caps then offers that device's format, prepare starts a stream or a ProcessLoopback
 * for the negotiated format, and read fills one period at a time until unprepare and close undo
 * this in reverse. Whether process_loopback is set decides which of the two paths read takes.
 * Settings and the native format are shared under the object lock; the stream and its fragment
 * position are shared with the sound server's mainloop thread under the mainloop lock, where reset
 * can wake a waiting read.
 */
#include "wasapi2_source.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "process_loopback.hpp"
#include "pulse_session.hpp"

GST_DEBUG_CATEGORY_STATIC(kelvane_wasapi2_source_debug);
#define GST_CAT_DEFAULT kelvane_wasapi2_source_debug

namespace {

using kelvane::pulse::ProcessLoopback;
using kelvane::pulse::ProcessSelection;
using kelvane::pulse::Session;
using kelvane::pulse::ServerDefaults;

constexpr const char* DEFAULT_DEVICE = nullptr;
constexpr gboolean DEFAULT_LOW_LATENCY = FALSE;
constexpr gboolean DEFAULT_LOOPBACK = FALSE;
constexpr KelvaneWasapi2LoopbackMode DEFAULT_LOOPBACK_MODE = KELVANE_WASAPI2_LOOPBACK_MODE_DEFAULT;
constexpr guint DEFAULT_LOOPBACK_TARGET_PID = 0;
// Programs' own sound is mixed at this rate and channel count unless downstream asks otherwise.
constexpr int PROCESS_MIX_RATE = 48000;

// A low-latency stream reads in periods this long. The delay is one period; the periods held are headroom for
// a reader that is late (a loaded machine, a mixer waiting on its other input): half a second of sound is held
// before any is lost, where 20 ms were lost at every scheduling hiccup.
constexpr guint LOW_LATENCY_PERIOD_MS = 5;
// 100 periods of 5 ms make the half second described above.
constexpr guint LOW_LATENCY_PERIODS = 100;
// The same headroom for every other stream (in microseconds; the base class holds 200 ms unless told).
constexpr gint64 BUFFER_TIME_US = 500000;
// Has to agree with the channel range in WASAPI2_CAPS, since get_caps clamps the device's channel
// count to it before merging with the template.
constexpr guint MAX_CHANNELS = 2;

enum {
  PROP_0,
  PROP_DEVICE,
  PROP_LOW_LATENCY,
  PROP_LOOPBACK,
  PROP_LOOPBACK_MODE,
  PROP_LOOPBACK_TARGET_PID,
};

#define WASAPI2_CAPS                                                                                  \
  "audio/x-raw, format=(string){ F32LE, S16LE, S32LE }, layout=(string)interleaved, rate=(int)[1, 384000], " \
  "channels=(int)[1, 2]"

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(WASAPI2_CAPS));

// The property values as last set. open works on a copy of them, so a changed device, loopback,
// mode or process id takes effect at the next open, whereas low_latency is read afresh in each
// prepare.
struct CaptureSettings {
  std::string device;
  bool low_latency = DEFAULT_LOW_LATENCY;
  bool loopback = DEFAULT_LOOPBACK;
  KelvaneWasapi2LoopbackMode loopback_mode = DEFAULT_LOOPBACK_MODE;
  guint loopback_target_pid = DEFAULT_LOOPBACK_TARGET_PID;

  // The mode counts only together with loopback: with loopback off, an include or exclude mode is
  // ignored and an ordinary input is recorded.
  bool per_process() const { return loopback && loopback_mode != KELVANE_WASAPI2_LOOPBACK_MODE_DEFAULT; }
};

struct CaptureState {
  CaptureSettings settings;  // object lock
  // Empty while the element is closed, in which case get_caps offers the bare template.
  std::optional<pa_sample_spec> native;  // the opened device's own format (object lock: caps queries)

  // Doubles as the "is open" mark: open stores it as its last step, and the other callbacks return
  // early while it is null. It is declared before process_loopback, which is built on it, so that
  // destruction runs in the opposite order and the session goes last.
  std::unique_ptr<Session> session;
  std::string record_from;  // the server's source to record ("" = its default input)
  std::string label;        // what the messages call the device
  bool per_process = false;  // capturing programs' own sound (the settings at open)
  ProcessSelection selection = ProcessSelection::include_tree;
  uint32_t target_pid = 0;
  std::unique_ptr<ProcessLoopback> process_loopback;
  // Sized in prepare to frames times channels. A 5 ms period at 48000 Hz in stereo is 240 * 2 =
  // 480 floats, or 1920 bytes.
  std::vector<float> mix;  // one period of the programs' sound

  // Under the mainloop lock:
  pa_stream* stream = nullptr;
  // A fragment from the server need not match a period, so a read may stop inside one and the next
  // read goes on from here. It is below the fragment's size between reads and returns to 0 with
  // each drop.
  size_t fragment_offset = 0;  // bytes of the peeked fragment already handed out
  // Set while a fragment has been peeked but not dropped; reset relies on it because a drop is
  // only valid after a peek.
  bool fragment_peeked = false;
  // Set by reset and cleared by the read that notices it, so one reset aborts one read. prepare
  // also clears it, or a reset from an earlier stream would abort the new stream's first read.
  bool interrupted = false;
  // Keeps a reading thread that fails period after period from posting the same error each time.
  bool failure_reported = false;
  // Length of one segment in nanoseconds, used to pace read after a failure.
  GstClockTime period = 0;
};

// A format outside the three in the pad template maps to PA_SAMPLE_INVALID, which makes
// pa_sample_spec_valid fail in prepare, so the error is raised there.
pa_sample_format_t pulse_format(GstAudioFormat format) {
  switch (format) {
    case GST_AUDIO_FORMAT_F32LE:
      return PA_SAMPLE_FLOAT32LE;
    case GST_AUDIO_FORMAT_S16LE:
      return PA_SAMPLE_S16LE;
    case GST_AUDIO_FORMAT_S32LE:
      return PA_SAMPLE_S32LE;
    default:
      return PA_SAMPLE_INVALID;
  }
}

// Runs on the mainloop thread with the lock held and only wakes waiters, which then check the
// stream's state themselves. This is how prepare learns that the stream is ready and how a waiting
// read learns that it has failed.
void on_stream_event(pa_stream*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// Wakes a read that found no data; the data itself is peeked on the reading thread.
void on_stream_read(pa_stream*, size_t, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

// GObject allocates the instance as zeroed memory and runs no C++ constructors, so the strings,
// optionals and smart pointers live in a separate object made with new in init and deleted in
// finalize.
struct _Wasapi2Src {
  GstAudioSrc parent;
  CaptureState* state;
};

G_DEFINE_TYPE(Wasapi2Src, kelvane_wasapi2_source, GST_TYPE_AUDIO_SRC)

GType kelvane_wasapi2_loopback_mode_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {KELVANE_WASAPI2_LOOPBACK_MODE_DEFAULT, "Every program's sound", "default"},
      {KELVANE_WASAPI2_LOOPBACK_MODE_INCLUDE_PROCESS_TREE, "Only the sound of the process and its children",
       "include-process-tree"},
      {KELVANE_WASAPI2_LOOPBACK_MODE_EXCLUDE_PROCESS_TREE, "All sound but that of the process and its children",
       "exclude-process-tree"},
      {0, nullptr, nullptr},
  };
  // g_once_init_enter lets exactly one thread register the type while others wait, since
  // registering the same name twice would fail.
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("KelvaneWasapi2LoopbackMode", values));
  return type;
}

static void kelvane_wasapi2_source_set_property(GObject* object, guint prop_id, const GValue* value,
                                                GParamSpec* pspec) {
  auto* self = KELVANE_WASAPI2_SOURCE(object);
  GST_OBJECT_LOCK(self);
  CaptureSettings& settings = self->state->settings;
  switch (prop_id) {
    case PROP_DEVICE: {
      const gchar* device = g_value_get_string(value);
      // Null and the empty string are stored alike, and get_property turns both back into null.
      settings.device = device != nullptr ? device : "";
      break;
    }
    case PROP_LOW_LATENCY:
      settings.low_latency = g_value_get_boolean(value);
      break;
    case PROP_LOOPBACK:
      settings.loopback = g_value_get_boolean(value);
      break;
    case PROP_LOOPBACK_MODE:
      settings.loopback_mode = static_cast<KelvaneWasapi2LoopbackMode>(g_value_get_enum(value));
      break;
    case PROP_LOOPBACK_TARGET_PID:
      settings.loopback_target_pid = g_value_get_uint(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void kelvane_wasapi2_source_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
  auto* self = KELVANE_WASAPI2_SOURCE(object);
  GST_OBJECT_LOCK(self);
  const CaptureSettings& settings = self->state->settings;
  switch (prop_id) {
    case PROP_DEVICE:
      g_value_set_string(value, settings.device.empty() ? nullptr : settings.device.c_str());
      break;
    case PROP_LOW_LATENCY:
      g_value_set_boolean(value, settings.low_latency);
      break;
    case PROP_LOOPBACK:
      g_value_set_boolean(value, settings.loopback);
      break;
    case PROP_LOOPBACK_MODE:
      g_value_set_enum(value, settings.loopback_mode);
      break;
    case PROP_LOOPBACK_TARGET_PID:
      g_value_set_uint(value, settings.loopback_target_pid);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void kelvane_wasapi2_source_finalize(GObject* object) {
  // Runs the destructors of whatever the state still owns, before the parent class tears down its
  // part of the instance.
  delete KELVANE_WASAPI2_SOURCE(object)->state;
  G_OBJECT_CLASS(kelvane_wasapi2_source_parent_class)->finalize(object);
}

// Connects and finds the device now, so that a missing server or device fails the change to READY.
static gboolean kelvane_wasapi2_source_open(GstAudioSrc* audio_src) {
  auto* self = KELVANE_WASAPI2_SOURCE(audio_src);
  CaptureState& state = *self->state;
  GST_OBJECT_LOCK(self);
  // Copied so that the lock is not held during the server round trips below and a property set
  // meanwhile cannot mix old and new values.
  const CaptureSettings settings = state.settings;
  GST_OBJECT_UNLOCK(self);

  std::string error;
  std::unique_ptr<Session> session = Session::connect("Kelvane capture", error);
  if (!session) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not connect to the sound server."), ("%s", error.c_str()));
    return FALSE;
  }
  std::optional<ServerDefaults> defaults = session->defaults(error);
  if (!defaults) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not query the sound server."), ("%s", error.c_str()));
    return FALSE;
  }

  // Three cases follow: programs' own sound, an output's monitor, or an input. Each sets the label
  // and the native format; the last two also choose record_from.
  state.per_process = settings.per_process();
  if (state.per_process) {
    // The programs' sound, wherever they play it; the process must exist now.
    const guint pid = settings.loopback_target_pid;
    if (pid == 0 || !kelvane::pulse::process_exists(pid)) {
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Process %u does not exist.", pid),
                        ("loopback-mode asks for a process tree, loopback-target-pid names none"));
      return FALSE;
    }
    state.selection = settings.loopback_mode == KELVANE_WASAPI2_LOOPBACK_MODE_INCLUDE_PROCESS_TREE
                          ? ProcessSelection::include_tree
                          : ProcessSelection::exclude_tree;
    state.target_pid = pid;
    state.label = std::string(state.selection == ProcessSelection::include_tree ? "the sound of" : "all sound but") +
                  " process " + std::to_string(pid) + " and its children";
    GST_OBJECT_LOCK(self);
    // There is no device whose format could be taken over, so the mix format is offered as the
    // native one: stereo floats at 48000 Hz.
    state.native = pa_sample_spec{PA_SAMPLE_FLOAT32LE, PROCESS_MIX_RATE, 2};
    GST_OBJECT_UNLOCK(self);
  } else if (settings.loopback) {
    auto sinks = session->sinks(error);
    if (!sinks) {
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not list the outputs."), ("%s", error.c_str()));
      return FALSE;
    }
    // An empty device means the server's default output. That name is resolved once, here, so a
    // default loopback stays on this output's monitor even if the default changes later.
    const std::string wanted = settings.device.empty() ? defaults->sink : settings.device;
    auto sink = std::find_if(sinks->begin(), sinks->end(), [&](const auto& s) { return s.name == wanted; });
    // The order of the tests matters: the iterator may only be dereferenced once it is known not
    // to be the end. An output without a monitor source cannot be recorded and counts as not
    // found.
    if (wanted.empty() || sink == sinks->end() || sink->monitor_source.empty()) {
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND,
                        ("Output device '%s' was not found for loopback capture.",
                         wanted.empty() ? "(default)" : wanted.c_str()),
                        ("the sound server has %u output(s)", static_cast<unsigned>(sinks->size())));
      return FALSE;
    }
    state.record_from = sink->monitor_source;
    state.label = "loopback of " + sink->name;
    GST_OBJECT_LOCK(self);
    state.native = sink->sample_spec;
    GST_OBJECT_UNLOCK(self);
  } else {
    auto sources = session->sources(error);
    if (!sources) {
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not list the inputs."), ("%s", error.c_str()));
      return FALSE;
    }
    // The default is looked up even though the stream will not name it: this proves that an input
    // exists and supplies the label and the native format.
    const std::string wanted = settings.device.empty() ? defaults->source : settings.device;
    auto source = std::find_if(sources->begin(), sources->end(), [&](const auto& s) { return s.name == wanted; });
    if (wanted.empty() || source == sources->end()) {
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND,
                        ("Capture device '%s' was not found.", wanted.empty() ? "(default)" : wanted.c_str()),
                        ("the sound server has %u input(s)", static_cast<unsigned>(sources->size())));
      return FALSE;
    }
    // Without a device the stream follows the server's default input, as the default endpoint does.
    state.record_from = settings.device;
    state.label = source->name;
    GST_OBJECT_LOCK(self);
    state.native = source->sample_spec;
    GST_OBJECT_UNLOCK(self);
  }
  GST_INFO_OBJECT(self, "capturing from %s", state.label.c_str());
  // Moved in only after everything has succeeded. On the error returns above, the local session
  // closes itself and state.session stays null.
  state.session = std::move(session);
  return TRUE;
}

static gboolean kelvane_wasapi2_source_close(GstAudioSrc* audio_src) {
  auto* self = KELVANE_WASAPI2_SOURCE(audio_src);
  GST_OBJECT_LOCK(self);
  self->state->native.reset();
  GST_OBJECT_UNLOCK(self);
  // Comes after unprepare has released the stream and the process capture, which both depend on
  // this session.
  self->state->session.reset();
  return TRUE;
}

// Builds the offer by putting a structure with the device's own rate and channels ahead of the
// template caps. GStreamer prefers earlier structures, so an output at 44100 Hz with 8 channels
// offers 44100 Hz stereo first and the full ranges after it. Without an opened device the template
// stands alone. The caller owns the result.
static GstCaps* kelvane_wasapi2_source_get_caps(GstBaseSrc* base, GstCaps* filter) {
  auto* self = KELVANE_WASAPI2_SOURCE(base);
  CaptureState& state = *self->state;
  GstCaps* caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
  GST_OBJECT_LOCK(self);
  const std::optional<pa_sample_spec> device_format = state.native;
  GST_OBJECT_UNLOCK(self);
  // The device's own rate and channels come first: the server converts anything else, at a price.
  if (device_format && pa_sample_spec_valid(&*device_format)) {
    GstCaps* native = gst_caps_new_simple(
        "audio/x-raw", "layout", G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, static_cast<int>(device_format->rate),
        "channels", G_TYPE_INT, std::min<int>(device_format->channels, MAX_CHANNELS), nullptr);
    if (state.per_process) {
      // Programs' sound is mixed here, in floats.
      gst_caps_set_simple(native, "format", G_TYPE_STRING, "F32LE", nullptr);
      caps = gst_caps_make_writable(caps);
      // The template is narrowed as well, because prepare refuses any other format for this kind
      // of capture.
      gst_caps_set_simple(caps, "format", G_TYPE_STRING, "F32LE", nullptr);
      caps = gst_caps_merge(native, caps);
      // gst_caps_merge took ownership; the null also tells the code below that the merge is done.
      native = nullptr;
    }
    GValue formats = G_VALUE_INIT;
    gst_value_list_init(&formats, 3);
    for (const char* format : {"F32LE", "S16LE", "S32LE"}) {
      GValue item = G_VALUE_INIT;
      g_value_init(&item, G_TYPE_STRING);
      g_value_set_string(&item, format);
      // The list takes over the item's contents, so the item must not be unset here.
      gst_value_list_append_and_take_value(&formats, &item);
    }
    if (native != nullptr) {
      gst_caps_set_value(native, "format", &formats);
      caps = gst_caps_merge(native, caps);
    }
    g_value_unset(&formats);
  }
  if (filter != nullptr) {
    // With GST_CAPS_INTERSECT_FIRST the result follows the order of the filter, so downstream's
    // preference ranks above the device's own format.
    GstCaps* intersection = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = intersection;
  }
  return caps;
}

// The caller must hold the mainloop lock. The callbacks are removed before disconnecting so that
// the teardown does not signal through them. Calling it without a stream does nothing, which lets
// prepare's failure path and unprepare share it.
static void release_stream_locked(CaptureState& state) {
  if (state.stream == nullptr) return;
  pa_stream_set_state_callback(state.stream, nullptr, nullptr);
  pa_stream_set_read_callback(state.stream, nullptr, nullptr);
  pa_stream_disconnect(state.stream);
  pa_stream_unref(state.stream);
  state.stream = nullptr;
  state.fragment_peeked = false;
  state.fragment_offset = 0;
}

// Starts the capture for the negotiated format and may change the segment layout in spec, which
// the base class then uses for its ring buffer. It returns TRUE only once sound can be read; on
// failure it posts an element error and leaves no stream or process capture behind.
static gboolean kelvane_wasapi2_source_prepare(GstAudioSrc* audio_src, GstAudioRingBufferSpec* spec) {
  auto* self = KELVANE_WASAPI2_SOURCE(audio_src);
  CaptureState& state = *self->state;
  if (!state.session) return FALSE;
  GST_OBJECT_LOCK(self);
  const bool low_latency = state.settings.low_latency;
  const bool explicit_device = !state.settings.device.empty();
  GST_OBJECT_UNLOCK(self);

  const GstAudioInfo& info = spec->info;
  pa_sample_spec sample_spec{pulse_format(GST_AUDIO_INFO_FORMAT(&info)), static_cast<uint32_t>(info.rate),
                             static_cast<uint8_t>(info.channels)};
  if (!pa_sample_spec_valid(&sample_spec)) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Unsupported capture format."), ("%d channels at %d Hz", info.channels,
                                                                                  info.rate));
    return FALSE;
  }
  if (low_latency) {
    // The division comes before the multiplication by bpf, so a segment always holds whole frames.
    // At 44100 Hz in 16-bit stereo, 44100 * 5 / 1000 gives 220 frames, times 4 is 880 bytes. Below
    // 200 Hz the frame count would be 0, and the maximum keeps it at one frame.
    spec->segsize = std::max<gint>(info.bpf, info.rate * LOW_LATENCY_PERIOD_MS / 1000 * info.bpf);
    spec->segtotal = LOW_LATENCY_PERIODS;
  }
  // Derived from the segment size in use, which is the base class's own choice unless low latency
  // was asked for. 240 frames at 48000 Hz give 5000000 ns.
  state.period = gst_util_uint64_scale(spec->segsize / info.bpf, GST_SECOND, info.rate);

  if (state.per_process) {
    if (sample_spec.format != PA_SAMPLE_FLOAT32LE) {
      GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Programs' sound is only captured as 32-bit float."), (nullptr));
      return FALSE;
    }
    // ProcessLoopback and the mix buffer are given the same period length, since each read fills
    // the buffer with one period.
    const size_t period_frames = static_cast<size_t>(spec->segsize / info.bpf);
    state.mix.assign(period_frames * info.channels, 0.0f);
    state.process_loopback =
        std::make_unique<ProcessLoopback>(*state.session, state.selection, state.target_pid, sample_spec, period_frames);
    std::string error;
    if (!state.process_loopback->start(error)) {
      // read chooses its path by this pointer, so a capture that failed to start must not stay
      // behind.
      state.process_loopback.reset();
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not start capturing %s.", state.label.c_str()),
                        ("%s", error.c_str()));
      return FALSE;
    }
    GST_DEBUG_OBJECT(self, "capturing %s in periods of %d bytes", state.label.c_str(), spec->segsize);
    return TRUE;
  }

  pa_channel_map map;
  pa_channel_map_init_auto(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT);

  pa_threaded_mainloop* loop = state.session->loop();
  // The mainloop thread works on the same context and stream, so everything from creating the
  // stream until it is ready or given up happens under this lock. Error messages are posted after
  // unlocking.
  pa_threaded_mainloop_lock(loop);
  state.interrupted = false;
  state.failure_reported = false;
  state.stream = pa_stream_new(state.session->context(), "Kelvane capture", &sample_spec, &map);
  if (state.stream == nullptr) {
    std::string error = state.session->last_error();
    pa_threaded_mainloop_unlock(loop);
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not create a capture stream."), ("%s", error.c_str()));
    return FALSE;
  }
  pa_stream_set_state_callback(state.stream, on_stream_event, loop);
  pa_stream_set_read_callback(state.stream, on_stream_read, loop);

  pa_buffer_attr attributes;
  // The value -1 leaves a field to the server. Only maxlength and fragsize apply to recording; the
  // other fields concern playback.
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = static_cast<uint32_t>(-1);
  attributes.prebuf = static_cast<uint32_t>(-1);
  attributes.minreq = static_cast<uint32_t>(-1);
  // Asks for fragments of one period, so that read is woken about once per period. The server may
  // still deliver other sizes, which read allows for.
  attributes.fragsize = static_cast<uint32_t>(spec->segsize);
  // A named device is that device: when it goes, the capture fails instead of moving elsewhere.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                              PA_STREAM_INTERPOLATE_TIMING |
                                              (explicit_device || !state.record_from.empty() ? PA_STREAM_DONT_MOVE : 0));
  // Null lets the server choose its default input. Only then is PA_STREAM_DONT_MOVE absent above,
  // so that the stream can be moved to another input.
  const char* device = state.record_from.empty() ? nullptr : state.record_from.c_str();
  bool ready = false;
  if (pa_stream_connect_record(state.stream, device, &attributes, flags) == 0) {
    pa_stream* stream = state.stream;
    // Connecting is asynchronous. The wait ends at READY or at a state that is no longer good
    // (failed or terminated), so a refused stream does not block here forever.
    state.session->wait_locked([stream] {
      pa_stream_state_t s = pa_stream_get_state(stream);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    ready = pa_stream_get_state(stream) == PA_STREAM_READY;
  }
  if (!ready) {
    std::string error = state.session->last_error();
    release_stream_locked(state);
    pa_threaded_mainloop_unlock(loop);
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not start capturing from %s.", state.label.c_str()),
                      ("%s", error.c_str()));
    return FALSE;
  }
  pa_threaded_mainloop_unlock(loop);
  GST_DEBUG_OBJECT(self, "recording %s in periods of %d bytes", state.label.c_str(), spec->segsize);
  return TRUE;
}

static gboolean kelvane_wasapi2_source_unprepare(GstAudioSrc* audio_src) {
  auto* self = KELVANE_WASAPI2_SOURCE(audio_src);
  CaptureState& state = *self->state;
  if (!state.session) return TRUE;
  // At most one of the two captures exists, and releasing the absent one does nothing. Resetting
  // the pointer also sends read back to the stream path.
  state.process_loopback.reset();
  pa_threaded_mainloop_lock(state.session->loop());
  release_stream_locked(state);
  pa_threaded_mainloop_unlock(state.session->loop());
  return TRUE;
}

// One period of the programs' own sound, at the pace of the clock.
static guint read_process_sound(Wasapi2Src* self, gpointer data, guint length) {
  CaptureState& state = *self->state;
  std::string error;
  switch (state.process_loopback->read(state.mix.data(), error)) {
    case ProcessLoopback::ReadResult::ok: {
      // Both sizes are normally one segment; the minimum keeps the copy inside the smaller buffer
      // if they differ.
      const guint bytes = std::min<guint>(length, static_cast<guint>(state.mix.size() * sizeof(float)));
      std::memcpy(data, state.mix.data(), bytes);
      return bytes;
    }
    case ProcessLoopback::ReadResult::interrupted:
      // The base class takes -1 as a failed read and skips the segment; no error is posted, as an
      // interruption is expected when pausing or stopping.
      return static_cast<guint>(-1);
    case ProcessLoopback::ReadResult::failed:
      break;
  }
  if (!state.failure_reported) {
    state.failure_reported = true;
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The capture of %s stopped delivering sound.", state.label.c_str()),
                      ("%s", error.c_str()));
  }
  // A failed capture returns at once, so without this sleep the reading thread would spin. The
  // division turns nanoseconds into microseconds: 5000000 ns become 5000.
  g_usleep(state.period / GST_USECOND);
  return static_cast<guint>(-1);
}

// Blocks until length bytes are copied, the stream fails or reset interrupts. With periods of 1920
// bytes and a fragment of 3000, the first read takes 1920 and leaves the offset at 1920; the
// second takes the remaining 1080, drops the fragment and needs 840 more from the next one.
static guint kelvane_wasapi2_source_read(GstAudioSrc* audio_src, gpointer data, guint length,
                                         GstClockTime* timestamp) {
  auto* self = KELVANE_WASAPI2_SOURCE(audio_src);
  CaptureState& state = *self->state;
  if (!state.session) return static_cast<guint>(-1);
  if (state.process_loopback) return read_process_sound(self, data, length);
  pa_threaded_mainloop* loop = state.session->loop();
  auto* dest = static_cast<uint8_t*>(data);
  guint copied = 0;
  std::string failure;

  pa_threaded_mainloop_lock(loop);
  // Each pass checks interruption and stream state again, because the lock is given up during the
  // wait and either may have changed by then.
  while (copied < length) {
    if (state.interrupted) {
      // Paused or stopped: give up the rest of this period.
      state.interrupted = false;
      pa_threaded_mainloop_unlock(loop);
      return static_cast<guint>(-1);
    }
    if (state.stream == nullptr || pa_stream_get_state(state.stream) != PA_STREAM_READY ||
        pa_context_get_state(state.session->context()) != PA_CONTEXT_READY) {
      failure = state.session->last_error();
      break;
    }
    const void* fragment = nullptr;
    size_t fragment_size = 0;
    // Until it is dropped, peek returns the same fragment again, which is why fragment_offset has
    // to be subtracted below.
    if (pa_stream_peek(state.stream, &fragment, &fragment_size) < 0) {
      failure = state.session->last_error();
      break;
    }
    if (fragment_size == 0) {
      // Nothing has arrived, so there is nothing to drop. The wait releases the lock while
      // sleeping and takes it again before returning; new data, a state change or reset wakes it.
      pa_threaded_mainloop_wait(loop);
      continue;
    }
    state.fragment_peeked = true;
    const size_t available = fragment_size - state.fragment_offset;
    const size_t take = std::min<size_t>(available, length - copied);
    // A null pointer with a non-zero size marks a gap. It must be consumed and dropped like real
    // data, or the recording would run short by its length.
    if (fragment != nullptr)
      std::memcpy(dest + copied, static_cast<const uint8_t*>(fragment) + state.fragment_offset, take);
    else
      std::memset(dest + copied, 0, take);  // a hole in the recording: silence
    copied += static_cast<guint>(take);
    state.fragment_offset += take;
    if (state.fragment_offset == fragment_size) {
      pa_stream_drop(state.stream);
      state.fragment_offset = 0;
      state.fragment_peeked = false;
    }
  }
  const bool report = !failure.empty() && !state.failure_reported;
  if (!failure.empty()) state.failure_reported = true;
  // What is needed after unlocking is copied first, so that posting the error and sleeping do not
  // hold up the mainloop thread.
  const GstClockTime period = state.period;
  pa_threaded_mainloop_unlock(loop);

  if (failure.empty()) return copied;
  if (report)
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The capture device %s stopped delivering sound.", state.label.c_str()),
                      ("%s", failure.c_str()));
  // Keep the reading thread at the pace of the device instead of spinning on the failure.
  g_usleep(period / GST_USECOND);
  return static_cast<guint>(-1);
}

// Tells the base class how many frames are still on their way from the device. 10000 us at 48000
// Hz are 480 frames. The answer is 0 while no timing data has arrived, when the latency is
// negative (which monitors can report), and for process capture, which has no stream here.
static guint kelvane_wasapi2_source_delay(GstAudioSrc* audio_src) {
  auto* self = KELVANE_WASAPI2_SOURCE(audio_src);
  CaptureState& state = *self->state;
  if (!state.session) return 0;
  guint frames = 0;
  pa_threaded_mainloop_lock(state.session->loop());
  pa_usec_t latency = 0;
  int negative = 0;
  if (state.stream != nullptr && pa_stream_get_latency(state.stream, &latency, &negative) == 0 && !negative) {
    const pa_sample_spec* spec = pa_stream_get_sample_spec(state.stream);
    frames = static_cast<guint>(gst_util_uint64_scale_int(latency, spec->rate, PA_USEC_PER_SEC));
  }
  pa_threaded_mainloop_unlock(state.session->loop());
  return frames;
}

// Called from another thread to get a blocked read to return and to discard old sound, so that
// capture resumes with fresh data after a pause.
static void kelvane_wasapi2_source_reset(GstAudioSrc* audio_src) {
  auto* self = KELVANE_WASAPI2_SOURCE(audio_src);
  CaptureState& state = *self->state;
  if (!state.session) return;
  // A process read does not look at the interrupted flag below, so it has to be stopped through
  // its own object.
  if (state.process_loopback) state.process_loopback->interrupt();
  pa_threaded_mainloop* loop = state.session->loop();
  pa_threaded_mainloop_lock(loop);
  state.interrupted = true;
  if (state.stream != nullptr && pa_stream_get_state(state.stream) == PA_STREAM_READY) {
    // A fragment may have been left half read by the last period. It is dropped and its offset
    // cleared together, or the next read would skip into a new fragment.
    if (state.fragment_peeked) pa_stream_drop(state.stream);
    state.fragment_peeked = false;
    state.fragment_offset = 0;
    // The flush is not awaited. Releasing the returned operation gives up only this reference; the
    // request itself still goes ahead.
    if (pa_operation* flush = pa_stream_flush(state.stream, nullptr, nullptr)) pa_operation_unref(flush);
  }
  // A read waiting for data takes the lock once it is released below, sees the flag and returns
  // -1.
  pa_threaded_mainloop_signal(loop, 0);
  pa_threaded_mainloop_unlock(loop);
}

// GST_PARAM_MUTABLE_READY on the properties documents that they may be set in READY or below; the
// setter itself does not check the state.
static void kelvane_wasapi2_source_class_init(Wasapi2SrcClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass* basesrc_class = GST_BASE_SRC_CLASS(klass);
  GstAudioSrcClass* audiosrc_class = GST_AUDIO_SRC_CLASS(klass);

  gobject_class->set_property = kelvane_wasapi2_source_set_property;
  gobject_class->get_property = kelvane_wasapi2_source_get_property;
  gobject_class->finalize = kelvane_wasapi2_source_finalize;

  g_object_class_install_property(
      gobject_class, PROP_DEVICE,
      g_param_spec_string("device", "Device",
                          "Id of the device as the device provider lists it (empty = the default device)",
                          DEFAULT_DEVICE,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property(
      gobject_class, PROP_LOW_LATENCY,
      g_param_spec_boolean("low-latency", "Low latency", "Read in short periods for the lowest delay",
                           DEFAULT_LOW_LATENCY,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                    GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property(
      gobject_class, PROP_LOOPBACK,
      g_param_spec_boolean("loopback", "Loopback recording",
                           "Capture what an output device plays (device names the output; empty = the default "
                           "output)",
                           DEFAULT_LOOPBACK,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                    GST_PARAM_MUTABLE_READY)));

  g_object_class_install_property(
      gobject_class, PROP_LOOPBACK_MODE,
      g_param_spec_enum("loopback-mode", "Loopback Mode",
                        "Whose sound a loopback capture takes: every program's, only a process tree's, or all but "
                        "a process tree's",
                        KELVANE_TYPE_WASAPI2_LOOPBACK_MODE, DEFAULT_LOOPBACK_MODE,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                 GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property(
      gobject_class, PROP_LOOPBACK_TARGET_PID,
      g_param_spec_uint("loopback-target-pid", "Loopback Target PID",
                        "Process whose tree loopback-mode includes or excludes", 0, G_MAXUINT32,
                        DEFAULT_LOOPBACK_TARGET_PID,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                 GST_PARAM_MUTABLE_READY)));

  gst_element_class_add_static_pad_template(element_class, &src_template);
  // Makes the enum appear in the plugin's generated documentation, as it is part of a public
  // property.
  gst_type_mark_as_plugin_api(KELVANE_TYPE_WASAPI2_LOOPBACK_MODE, static_cast<GstPluginAPIFlags>(0));
  gst_element_class_set_static_metadata(element_class, "Wasapi2Src", "Source/Audio/Hardware",
                                        "Captures sound from an input or, as loopback, from an output of the "
                                        "sound server",
                                        "Kelvane developers");

  basesrc_class->get_caps = kelvane_wasapi2_source_get_caps;
  audiosrc_class->open = kelvane_wasapi2_source_open;
  audiosrc_class->close = kelvane_wasapi2_source_close;
  audiosrc_class->prepare = kelvane_wasapi2_source_prepare;
  audiosrc_class->unprepare = kelvane_wasapi2_source_unprepare;
  audiosrc_class->read = kelvane_wasapi2_source_read;
  audiosrc_class->delay = kelvane_wasapi2_source_delay;
  audiosrc_class->reset = kelvane_wasapi2_source_reset;

  GST_DEBUG_CATEGORY_INIT(kelvane_wasapi2_source_debug, "wasapi2src", 0, "Sound capture from the sound server");
}

static void kelvane_wasapi2_source_init(Wasapi2Src* self) {
  self->state = new CaptureState();
  // The live pipeline removes a failing audio source while it plays. Were its clock the pipeline's, the
  // clock would stop with it and the video would stall; the system clock outlives any element.
  gst_audio_base_src_set_provide_clock(GST_AUDIO_BASE_SRC(self), FALSE);
  // g_object_set reads its arguments by the property's type, here a 64-bit integer, so the
  // constant has to remain a gint64. In low-latency mode prepare replaces the segment layout that
  // results from it.
  g_object_set(self, "buffer-time", BUFFER_TIME_US, nullptr);
}
