/*
 * Encodes NV12 or I420 frames into byte-stream H.264 with x264, as an abstract GstVideoEncoder
 * whose subclasses add the sink pad template. set_format records the input, profile and liveness
 * and opens x264; handle_frame then takes over changed settings, feeds one picture and passes on
 * whatever x264 gives back, which may be an earlier frame. Property setters write the wanted
 * settings under the object lock and raise a flag; the streaming thread copies them and remembers
 * what the open encoder uses. Drain, flush and stop differ in whether frames still inside x264 are
 * delivered or dropped.
 */
#include "h264_encoder.hpp"

#include <gst/video/video.h>

#include <cstdarg>
#include <cstdint>
#include <string>

extern "C" {
#include <x264.h>
}

#include "frame_work_threads.hpp"

GST_DEBUG_CATEGORY_STATIC(kelvane_h264_encoder_debug);
#define GST_CAT_DEFAULT kelvane_h264_encoder_debug

namespace {

constexpr guint DEFAULT_BITRATE = 0;  // 0: the encoder picks a constant quality instead
constexpr guint DEFAULT_MAX_BITRATE = 0;
constexpr guint DEFAULT_VBV_BUFFER_SIZE = 0;  // 0: one second of the bit rate
constexpr KelvaneNvPreset DEFAULT_PRESET = KELVANE_NV_PRESET_DEFAULT;
// At 30 frames a second this is a key frame every 2.5 seconds.
constexpr gint DEFAULT_GOP_SIZE = 75;
constexpr gboolean DEFAULT_B_ADAPT = FALSE;
constexpr gboolean DEFAULT_AUD = TRUE;
constexpr KelvaneNvRCMode DEFAULT_RC_MODE = KELVANE_NV_RC_MODE_DEFAULT;
constexpr guint DEFAULT_BFRAMES = 0;
constexpr gboolean DEFAULT_ZEROLATENCY = FALSE;
// Negative means not set; the constant-quantiser mode then uses UNSET_CONSTANT_QP.
constexpr gint DEFAULT_QP_CONST = -1;

// In kbit/s, 2097152, which fits the int fields of x264 that the rates are cast to.
constexpr guint MAX_BITRATE_KBPS = 2048 * 1024;
constexpr guint MAX_BFRAMES = 4;
// The quality aimed at when no bit rate is given, and the quantiser of constqp without qp-const.
constexpr float UNSET_RATE_QUALITY = 23.0f;
constexpr int UNSET_CONSTANT_QP = 23;
// Slice threads of a low-latency encoder at most.
constexpr unsigned MAX_SLICE_THREADS = 4;
// Rate control needs a frame rate; variable-rate input is budgeted as if it came at this one.
constexpr int UNSPECIFIED_RATE = 30;

enum {
  PROP_0,
  PROP_BITRATE,
  PROP_MAX_BITRATE,
  PROP_VBV_BUFFER_SIZE,
  PROP_PRESET,
  PROP_GOP_SIZE,
  PROP_B_ADAPT,
  PROP_AUD,
  PROP_RC_MODE,
  PROP_BFRAMES,
  PROP_ZEROLATENCY,
  PROP_QP_CONST,
};

// The property values as one plain value, so the streaming thread can copy them in a single short
// lock and compare whole sets afterwards.
struct EncoderSettings {
  guint bitrate = DEFAULT_BITRATE;
  guint max_bitrate = DEFAULT_MAX_BITRATE;
  guint vbv_buffer_size = DEFAULT_VBV_BUFFER_SIZE;
  KelvaneNvPreset preset = DEFAULT_PRESET;
  gint gop_size = DEFAULT_GOP_SIZE;
  gboolean b_adapt = DEFAULT_B_ADAPT;
  gboolean aud = DEFAULT_AUD;
  KelvaneNvRCMode rc_mode = DEFAULT_RC_MODE;
  guint bframes = DEFAULT_BFRAMES;
  gboolean zerolatency = DEFAULT_ZEROLATENCY;
  gint qp_const = DEFAULT_QP_CONST;

  // Compares every member, so a newly added setting is noticed as a change without further code.
  bool operator==(const EncoderSettings&) const = default;

  // Equal but for what rate control and the key-frame counter can take without a restart.
  bool same_but_rates(const EncoderSettings& other) const {
    // Overwrites the four tolerated fields with the other side's and compares the rest. A new
    // setting therefore forces a restart by default; copy it here only if a running encoder can
    // take it.
    EncoderSettings a = *this;
    EncoderSettings b = other;
    a.bitrate = b.bitrate;
    a.max_bitrate = b.max_bitrate;
    a.vbv_buffer_size = b.vbv_buffer_size;
    a.gop_size = b.gop_size;
    return a == b;
  }
  // Either the property or one of the low-latency presets is enough. The result selects x264's
  // zerolatency tuning, rules out B-frames and makes live input use a limited number of slice
  // threads.
  bool low_latency() const {
    return zerolatency || preset == KELVANE_NV_PRESET_LOW_LATENCY || preset == KELVANE_NV_PRESET_LOW_LATENCY_HQ ||
           preset == KELVANE_NV_PRESET_LOW_LATENCY_HP;
  }
  // The CBR modes get a buffer as tight as the rate plus filler; the default and VBR modes get at
  // most a cap.
  bool constant_rate() const {
    return rc_mode == KELVANE_NV_RC_MODE_CBR || rc_mode == KELVANE_NV_RC_MODE_CBR_LD_HQ ||
           rc_mode == KELVANE_NV_RC_MODE_CBR_HQ;
  }
};

// What the encoder knows between calls. The first two members are shared with threads that set
// properties; the rest belong to the streaming thread and are used without a lock.
struct EncoderState {
  EncoderSettings settings;  // object lock
  // Raised by the setter and cleared in the same lock in which the settings are copied, so no
  // change falls between the two.
  bool settings_changed = false;  // object lock

  EncoderSettings applied;  // what the open encoder was made with (streaming thread)
  x264_t* encoder = nullptr;
  // Our own reference, held from set_format until the next format or stop; the size, format and
  // colours for opening and mapping come from it.
  GstVideoCodecState* input_state = nullptr;
  // Chosen in set_format and used again whenever the encoder is reopened, so a restart does not
  // change the profile in the caps.
  std::string profile = "high";
  bool live_input = false;  // frames come at the pace of a live source, not as fast as they can be made
  // Counts the last key frame itself, so it is 1 right after one.
  guint64 frames_since_key = 0;
  bool next_is_key = true;
};

struct KelvaneH264EncoderPrivate {
  // A pointer because GObject only zeroes private memory and runs no C++ constructors; init
  // creates the state and finalize deletes it.
  EncoderState* state;
};

#define ENCODER_SRC_CAPS                                                                                         \
  "video/x-h264, width=(int)[16, 4096], height=(int)[16, 4096], framerate=(fraction)[0/1, 2147483647/1], "       \
  "stream-format=(string)byte-stream, alignment=(string)au, "                                                    \
  "profile=(string){ high, main, constrained-baseline, baseline }"

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(ENCODER_SRC_CAPS));

// Only the speed is chosen here. The low-latency presets share names with the ordinary ones, since
// latency is handled separately by the tuning.
const char* x264_preset_name(KelvaneNvPreset preset) {
  switch (preset) {
    case KELVANE_NV_PRESET_HP:
    case KELVANE_NV_PRESET_LOW_LATENCY_HP:
      return "superfast";
    case KELVANE_NV_PRESET_HQ:
    case KELVANE_NV_PRESET_LOW_LATENCY_HQ:
      return "faster";
    case KELVANE_NV_PRESET_DEFAULT:
    case KELVANE_NV_PRESET_LOW_LATENCY:
    default:
      return "veryfast";
  }
}

void forward_x264_log(void*, int level, const char* format, va_list arguments) {
  GstDebugLevel gst_level = level == X264_LOG_ERROR     ? GST_LEVEL_ERROR
                            : level == X264_LOG_WARNING ? GST_LEVEL_WARNING
                            : level == X264_LOG_INFO    ? GST_LEVEL_INFO
                                                        : GST_LEVEL_DEBUG;
  // A larger GStreamer level means more detail, so messages beyond the threshold are dropped
  // before any formatting is done.
  if (gst_level > gst_debug_category_get_threshold(kelvane_h264_encoder_debug)) return;
  gchar* text = g_strdup_vprintf(format, arguments);
  // x264 ends its messages with a newline, which the GStreamer log adds itself.
  g_strchomp(text);
  GST_CAT_LEVEL_LOG(kelvane_h264_encoder_debug, gst_level, nullptr, "x264: %s", text);
  g_free(text);
}

// Rate control from the settings. VBV on means x264 can take new rates in place.
void apply_rate_control(x264_param_t& param, const EncoderSettings& settings) {
  // These are cleared first because the parameters may come from a running encoder. If max-bitrate
  // goes from 6000 to 0, the old cap and buffer would otherwise stay in force.
  param.rc.i_vbv_max_bitrate = 0;
  param.rc.i_vbv_buffer_size = 0;
  param.rc.b_filler = 0;
  // Constant quantiser comes before the bit rate: with this mode, the rate and buffer settings are
  // ignored.
  if (settings.rc_mode == KELVANE_NV_RC_MODE_CONSTQP) {
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = settings.qp_const >= 0 ? settings.qp_const : UNSET_CONSTANT_QP;
    return;
  }
  // Without a rate, even a CBR mode or max-bitrate has no effect; quality alone decides the size.
  if (settings.bitrate == 0) {
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = UNSET_RATE_QUALITY;
    return;
  }
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = static_cast<int>(settings.bitrate);
  if (settings.constant_rate()) {
    // Hard CBR: the buffer never drains below the rate, and quiet pictures are padded up to it.
    param.rc.i_vbv_max_bitrate = static_cast<int>(settings.bitrate);
    // The buffer is in kbit and the rate in kbit/s, so equal numbers make one second: 6000 kbit/s
    // without a buffer size gives 6000 kbit.
    param.rc.i_vbv_buffer_size =
        static_cast<int>(settings.vbv_buffer_size > 0 ? settings.vbv_buffer_size : settings.bitrate);
    param.rc.b_filler = 1;
  } else if (settings.max_bitrate > 0) {
    // A cap below the average cannot be kept, so it is raised: a bit rate of 8000 with a maximum
    // of 5000 is capped at 8000. Without a buffer size, the buffer then holds one second of the
    // cap.
    param.rc.i_vbv_max_bitrate = static_cast<int>(std::max(settings.max_bitrate, settings.bitrate));
    param.rc.i_vbv_buffer_size =
        static_cast<int>(settings.vbv_buffer_size > 0 ? settings.vbv_buffer_size : param.rc.i_vbv_max_bitrate);
  }
}

// The stream says how its samples were made from colours: the matrix and range the converter used, and the
// primaries and transfer of the picture. Without it every decoder guesses, and they guess differently (BT.601
// is the common guess, which turns a BT.709 picture's greens and reds too bright). What the caps leave
// unknown stays unspecified in the stream.
void describe_colour(const GstVideoColorimetry& colour, x264_param_t& param) {
  if (colour.primaries != GST_VIDEO_COLOR_PRIMARIES_UNKNOWN)
    param.vui.i_colorprim = static_cast<int>(gst_video_color_primaries_to_iso(colour.primaries));
  if (colour.transfer != GST_VIDEO_TRANSFER_UNKNOWN)
    param.vui.i_transfer = static_cast<int>(gst_video_transfer_function_to_iso(colour.transfer));
  // An RGB matrix is left out too, because the samples encoded here are YUV and such a label would
  // make a decoder show them with wrong colours.
  if (colour.matrix != GST_VIDEO_COLOR_MATRIX_UNKNOWN && colour.matrix != GST_VIDEO_COLOR_MATRIX_RGB)
    param.vui.i_colmatrix = static_cast<int>(gst_video_color_matrix_to_iso(colour.matrix));
  // Only an explicit full range is announced as full; an unknown range is written as limited.
  param.vui.b_fullrange = colour.range == GST_VIDEO_COLOR_RANGE_0_255 ? 1 : 0;
}

// False for constant quality, constant quantiser and an uncapped average rate.
// apply_changed_settings needs it true for both the old and the new parameters before it tries to
// change rates in place.
bool uses_vbv(const x264_param_t& param) {
  return param.rc.i_rc_method == X264_RC_ABR && param.rc.i_vbv_max_bitrate > 0 && param.rc.i_vbv_buffer_size > 0;
}

}  // namespace

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(KelvaneH264Encoder, kelvane_h264_encoder, GST_TYPE_VIDEO_ENCODER)

static EncoderState& state_of(gpointer self) {
  // The reference is valid from instance init to finalize.
  auto* priv = static_cast<KelvaneH264EncoderPrivate*>(
      kelvane_h264_encoder_get_instance_private(KELVANE_H264_ENCODER(self)));
  return *priv->state;
}

// The third column holds the names that pipeline descriptions use for the values, so changing one
// breaks existing descriptions.
GType kelvane_nv_preset_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {KELVANE_NV_PRESET_DEFAULT, "Default", "default"},
      {KELVANE_NV_PRESET_HP, "High Performance", "hp"},
      {KELVANE_NV_PRESET_HQ, "High Quality", "hq"},
      {KELVANE_NV_PRESET_LOW_LATENCY, "Low Latency", "low-latency"},
      {KELVANE_NV_PRESET_LOW_LATENCY_HQ, "Low Latency, High Quality", "low-latency-hq"},
      {KELVANE_NV_PRESET_LOW_LATENCY_HP, "Low Latency, High Performance", "low-latency-hp"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("KelvaneNvPreset", values));
  return type;
}

GType kelvane_nv_rc_mode_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {KELVANE_NV_RC_MODE_DEFAULT, "Default", "default"},
      {KELVANE_NV_RC_MODE_CONSTQP, "Constant Quantization", "constqp"},
      {KELVANE_NV_RC_MODE_CBR, "Constant Bit Rate", "cbr"},
      {KELVANE_NV_RC_MODE_VBR, "Variable Bit Rate", "vbr"},
      {KELVANE_NV_RC_MODE_VBR_MINQP, "Variable Bit Rate (with minimum quantization parameter)", "vbr-minqp"},
      {KELVANE_NV_RC_MODE_CBR_LD_HQ, "Low-Delay CBR, High Quality", "cbr-ld-hq"},
      {KELVANE_NV_RC_MODE_CBR_HQ, "CBR, High Quality (slower)", "cbr-hq"},
      {KELVANE_NV_RC_MODE_VBR_HQ, "VBR, High Quality (slower)", "vbr-hq"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter(&type)) g_once_init_leave(&type, g_enum_register_static("KelvaneNvRCMode", values));
  return type;
}

// Meant for a subclass's class setup, since this class adds only the source template. With a
// feature name the caps list that memory first, which makes it preferred, and plain system memory
// second; with null only the plain form remains.
void kelvane_h264_encoder_class_add_sink_template(GstElementClass* element_class, const char* memory_feature) {
  const std::string fields =
      ", format=(string){ NV12, I420 }, width=(int)[16, 4096], height=(int)[16, 4096], "
      "framerate=(fraction)[0/1, 2147483647/1]";
  std::string description;
  if (memory_feature != nullptr) description = std::string("video/x-raw(") + memory_feature + ")" + fields + "; ";
  description += "video/x-raw" + fields;
  GstCaps* caps = gst_caps_from_string(description.c_str());
  // The template keeps its own reference to the caps, so ours is released below.
  gst_element_class_add_pad_template(element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_caps_unref(caps);
}

static void kelvane_h264_encoder_set_property(GObject* object, guint prop_id, const GValue* value,
                                              GParamSpec* pspec) {
  EncoderState& state = state_of(object);
  // One lock spans the whole switch and the flag, so the streaming thread never sees a new value
  // without the flag.
  GST_OBJECT_LOCK(object);
  EncoderSettings& s = state.settings;
  switch (prop_id) {
    case PROP_BITRATE:
      s.bitrate = g_value_get_uint(value);
      break;
    case PROP_MAX_BITRATE:
      s.max_bitrate = g_value_get_uint(value);
      break;
    case PROP_VBV_BUFFER_SIZE:
      s.vbv_buffer_size = g_value_get_uint(value);
      break;
    case PROP_PRESET:
      s.preset = static_cast<KelvaneNvPreset>(g_value_get_enum(value));
      break;
    case PROP_GOP_SIZE:
      s.gop_size = g_value_get_int(value);
      break;
    case PROP_B_ADAPT:
      s.b_adapt = g_value_get_boolean(value);
      break;
    case PROP_AUD:
      s.aud = g_value_get_boolean(value);
      break;
    case PROP_RC_MODE:
      s.rc_mode = static_cast<KelvaneNvRCMode>(g_value_get_enum(value));
      break;
    case PROP_BFRAMES:
      s.bframes = g_value_get_uint(value);
      break;
    case PROP_ZEROLATENCY:
      s.zerolatency = g_value_get_boolean(value);
      break;
    case PROP_QP_CONST:
      s.qp_const = g_value_get_int(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
  // Raised even if the value did not change. That costs little, because apply_changed_settings
  // compares the whole set with the applied one before touching the encoder.
  state.settings_changed = true;
  GST_OBJECT_UNLOCK(object);
}

static void kelvane_h264_encoder_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
  EncoderState& state = state_of(object);
  GST_OBJECT_LOCK(object);
  // Reports what was asked for, which may not be in the running encoder until the next frame.
  const EncoderSettings& s = state.settings;
  switch (prop_id) {
    case PROP_BITRATE:
      g_value_set_uint(value, s.bitrate);
      break;
    case PROP_MAX_BITRATE:
      g_value_set_uint(value, s.max_bitrate);
      break;
    case PROP_VBV_BUFFER_SIZE:
      g_value_set_uint(value, s.vbv_buffer_size);
      break;
    case PROP_PRESET:
      g_value_set_enum(value, s.preset);
      break;
    case PROP_GOP_SIZE:
      g_value_set_int(value, s.gop_size);
      break;
    case PROP_B_ADAPT:
      g_value_set_boolean(value, s.b_adapt);
      break;
    case PROP_AUD:
      g_value_set_boolean(value, s.aud);
      break;
    case PROP_RC_MODE:
      g_value_set_enum(value, s.rc_mode);
      break;
    case PROP_BFRAMES:
      g_value_set_uint(value, s.bframes);
      break;
    case PROP_ZEROLATENCY:
      g_value_set_boolean(value, s.zerolatency);
      break;
    case PROP_QP_CONST:
      g_value_set_int(value, s.qp_const);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(object);
}

static void kelvane_h264_encoder_finalize(GObject* object) {
  auto* priv = static_cast<KelvaneH264EncoderPrivate*>(
      kelvane_h264_encoder_get_instance_private(KELVANE_H264_ENCODER(object)));
  // Deleting the state does not close the x264 handle or release the input state, which are plain
  // pointers. That is the work of stop, which runs before the element is disposed of.
  delete priv->state;
  G_OBJECT_CLASS(kelvane_h264_encoder_parent_class)->finalize(object);
}

// The profile downstream takes, in our order of preference.
static std::string negotiated_profile(GstVideoEncoder* encoder) {
  GstCaps* allowed = gst_pad_get_allowed_caps(GST_VIDEO_ENCODER_SRC_PAD(encoder));
  std::string chosen = "high";
  // With nothing linked, no common caps or no restriction, High is kept.
  if (allowed != nullptr && !gst_caps_is_empty(allowed) && !gst_caps_is_any(allowed)) {
    // Our order decides, not downstream's: a peer that lists baseline before main gets main. If
    // nothing fits, High stays and the later negotiation gives the verdict.
    for (const char* candidate : {"high", "main", "constrained-baseline", "baseline"}) {
      GstCaps* probe = gst_caps_new_simple("video/x-h264", "profile", G_TYPE_STRING, candidate, nullptr);
      const bool fits = gst_caps_can_intersect(probe, allowed);
      gst_caps_unref(probe);
      if (fits) {
        chosen = candidate;
        break;
      }
    }
  }
  if (allowed != nullptr) gst_caps_unref(allowed);
  return chosen;
}

static bool upstream_is_live(GstVideoEncoder* encoder) {
  GstQuery* query = gst_query_new_latency();
  gboolean live = FALSE;
  // A query that nobody answers counts as not live.
  if (gst_pad_peer_query(GST_VIDEO_ENCODER_SINK_PAD(encoder), query))
    gst_query_parse_latency(query, &live, nullptr, nullptr);
  gst_query_unref(query);
  return live != FALSE;
}

static bool fill_parameters(KelvaneH264Encoder* self, const EncoderSettings& settings, x264_param_t& param) {
  EncoderState& state = state_of(self);
  const GstVideoInfo& info = state.input_state->info;

  const bool low_latency = settings.low_latency();
  // This fills in the whole structure, which arrives uninitialised, so it must come before every
  // other assignment; later it would wipe them out.
  if (x264_param_default_preset(&param, x264_preset_name(settings.preset), low_latency ? "zerolatency" : nullptr) <
      0)
    return false;

  param.pf_log = forward_x264_log;
  param.i_log_level = X264_LOG_WARNING;
  // The sink template lists only these two formats, so whatever is not NV12 is I420.
  param.i_csp = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_NV12 ? X264_CSP_NV12 : X264_CSP_I420;
  param.i_width = GST_VIDEO_INFO_WIDTH(&info);
  param.i_height = GST_VIDEO_INFO_HEIGHT(&info);
  // A variable rate, given as 0/1, becomes 30/1. This also keeps the numerator above zero for the
  // latency division in open_encoder.
  param.i_fps_num = info.fps_n > 0 ? info.fps_n : UNSPECIFIED_RATE;
  param.i_fps_den = info.fps_n > 0 ? info.fps_d : 1;
  // The time base is one nanosecond, so buffer timestamps go into x264 unconverted.
  param.i_timebase_num = 1;
  param.i_timebase_den = GST_SECOND;
  // Rate control budgets by the frame rate and not by the timestamps, whose gaps would otherwise
  // shift the bits given to each frame.
  param.b_vfr_input = 0;
  // An unknown pixel shape is written as square.
  param.vui.i_sar_width = info.par_n > 0 ? info.par_n : 1;
  param.vui.i_sar_height = info.par_d > 0 ? info.par_d : 1;
  describe_colour(info.colorimetry, param);

  // Key frames come exactly where the interval (or a request) puts them, never at x264's own choice.
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  param.i_scenecut_threshold = 0;
  // Parameter sets are repeated at each key frame, so a decoder can join there; the output caps
  // carry no separate codec data.
  param.b_repeat_headers = 1;
  // Start codes instead of length prefixes, matching the byte-stream format in the output caps.
  param.b_annexb = 1;
  param.b_aud = settings.aud ? 1 : 0;

  // A low-latency encoder works on each frame with slice threads, which all wait on each other once a frame.
  // Frames that come at a live source's pace get only as many as the pixel rate needs (one at 720p30, three
  // at 1080p60); frames that come as fast as they can be made (a file's) get one a core, and other settings
  // x264's own choice of frame threads, which cost delay but not hand-overs.
  if (low_latency && state.live_input) {
    // For example, 2560x1440 at 60 is about 221 million pixels a second, which would want 5
    // threads and is held at 4.
    const std::uint64_t pixels = static_cast<std::uint64_t>(param.i_width) * static_cast<std::uint64_t>(param.i_height);
    param.i_threads = static_cast<int>(kelvane::frame_work_threads(pixels, info.fps_n, info.fps_d,
                                                                   kelvane::encoded_pixels_per_thread,
                                                                   MAX_SLICE_THREADS));
  }

  // Reordering would add a frame of delay per B-frame, which a zero-latency encoder does not allow.
  param.i_bframe = low_latency ? 0 : static_cast<int>(settings.bframes);
  // Has no effect while the number of B-frames is 0.
  param.i_bframe_adaptive = settings.b_adapt ? X264_B_ADAPT_FAST : X264_B_ADAPT_NONE;

  apply_rate_control(param, settings);

  // Applied after the other settings because it switches off what the profile forbids, such as
  // B-frames in baseline. x264 has no separate name for constrained baseline, so both go in as
  // baseline, while the caps keep the negotiated name.
  if (x264_param_apply_profile(&param, state.profile == "constrained-baseline" ? "baseline" : state.profile.c_str()) <
      0)
    return false;
  // The stream must say High when High was asked for: that takes the 8x8 transform.
  if (state.profile == "high") param.analyse.b_transform_8x8 = 1;
  return true;
}

// Frames still inside are lost, so callers that want them drain first. Calling it with no open
// encoder does nothing.
static void close_encoder(EncoderState& state) {
  if (state.encoder != nullptr) {
    x264_encoder_close(state.encoder);
    state.encoder = nullptr;
  }
}

// Replaces the encoder with a new one for the given settings. It needs input_state, profile and
// live_input to be set already. On failure the handle stays null, and handle_frame then answers
// not-negotiated.
static bool open_encoder(KelvaneH264Encoder* self, const EncoderSettings& settings) {
  EncoderState& state = state_of(self);
  close_encoder(state);
  x264_param_t param;
  if (!fill_parameters(self, settings, param)) {
    GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("Invalid H.264 encoder settings."),
                      ("x264 refused the preset or the %s profile", state.profile.c_str()));
    return false;
  }
  state.encoder = x264_encoder_open(&param);
  if (state.encoder == nullptr) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("Could not open the H.264 encoder."),
                      ("x264 refused %dx%d at %d/%d fps, bit rate %u kbit/s", param.i_width, param.i_height,
                       param.i_fps_num, param.i_fps_den, settings.bitrate));
    return false;
  }
  // Recorded only after success, so applied describes an encoder that really opened.
  state.applied = settings;
  // A new encoder has no reference pictures, so its first frame must be a key frame; that also
  // restarts the interval count.
  state.next_is_key = true;

  const int delayed = x264_encoder_maximum_delayed_frames(state.encoder);
  // Delayed frames times the length of a frame: 3 frames at 30/1 are 100 ms, and 0 frames report
  // no latency. Without this figure, a live pipeline would give sinks too little time.
  GstClockTime latency = gst_util_uint64_scale(static_cast<guint64>(delayed) * GST_SECOND, param.i_fps_den,
                                               param.i_fps_num);
  gst_video_encoder_set_latency(GST_VIDEO_ENCODER(self), latency, latency);
  x264_param_t opened;
  // Read back because x264 settles open values itself, such as an automatic thread count.
  x264_encoder_parameters(state.encoder, &opened);
  GST_INFO_OBJECT(self, "x264 %s, profile %s, %u kbit/s, gop %d, %d delayed frames, %d %s threads",
                  x264_preset_name(settings.preset), state.profile.c_str(), settings.bitrate, settings.gop_size,
                  delayed, opened.i_threads, opened.b_sliced_threads ? "slice" : "frame");
  return true;
}

static GstFlowReturn push_encoded(KelvaneH264Encoder* self, x264_nal_t* nals, int nal_count, int size,
                                  x264_picture_t& picture) {
  GstVideoEncoder* encoder = GST_VIDEO_ENCODER(self);
  // No output is normal: x264 has kept the picture for look-ahead or reordering, and it comes out
  // of a later call or the drain.
  if (size <= 0 || nal_count <= 0) return GST_FLOW_OK;
  // The output may belong to an earlier input, so the frame is looked up by the number that
  // handle_frame stored in opaque. The lookup returns a reference, which finish_frame consumes.
  GstVideoCodecFrame* frame =
      gst_video_encoder_get_frame(encoder, static_cast<int>(reinterpret_cast<uintptr_t>(picture.opaque)));
  if (frame == nullptr) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Lost track of an encoded frame."), (nullptr));
    return GST_FLOW_ERROR;
  }
  GstFlowReturn ret = gst_video_encoder_allocate_output_frame(encoder, frame, static_cast<gsize>(size));
  if (ret != GST_FLOW_OK) {
    // Finishing a frame that has no output buffer drops it, so it does not stay in the base
    // class's list.
    gst_video_encoder_finish_frame(encoder, frame);
    return ret;
  }
  // x264 lays a picture's NAL units out one after another in one block.
  gst_buffer_fill(frame->output_buffer, 0, nals[0].p_payload, static_cast<gsize>(size));
  // x264's own verdict is used and not the request, because this output may come from a different
  // frame than the last input. Muxers and late joiners rely on the mark.
  if (picture.b_keyframe)
    GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
  else
    GST_VIDEO_CODEC_FRAME_UNSET_SYNC_POINT(frame);
  return gst_video_encoder_finish_frame(encoder, frame);
}

// Delivers the frames still held by x264, oldest first in coding order. The handle stays open, so
// callers that go on to other settings reopen it.
static GstFlowReturn drain_encoder(KelvaneH264Encoder* self) {
  EncoderState& state = state_of(self);
  if (state.encoder == nullptr) return GST_FLOW_OK;
  GstFlowReturn ret = GST_FLOW_OK;
  // Ends when x264 holds nothing more, or at the first error from downstream, in which case the
  // remaining frames stay inside.
  while (ret == GST_FLOW_OK && x264_encoder_delayed_frames(state.encoder) > 0) {
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t picture;
    x264_picture_init(&picture);
    // A null input adds no picture and only asks for a held one.
    int size = x264_encoder_encode(state.encoder, &nals, &nal_count, nullptr, &picture);
    if (size < 0) return GST_FLOW_ERROR;
    ret = push_encoded(self, nals, nal_count, size, picture);
  }
  return ret;
}

// Settings changed since the last frame: new rates go into the running encoder where x264 allows it;
// anything else restarts it (the stream then continues with a key frame).
static GstFlowReturn apply_changed_settings(KelvaneH264Encoder* self) {
  EncoderState& state = state_of(self);
  // Copying and clearing the flag in one lock means that a change made right afterwards raises the
  // flag again and is taken up at the next frame.
  GST_OBJECT_LOCK(self);
  const bool changed = state.settings_changed;
  const EncoderSettings wanted = state.settings;
  state.settings_changed = false;
  GST_OBJECT_UNLOCK(self);
  // Setting a property to its old value, or to a new one and back between two frames, leaves the
  // encoder alone.
  if (!changed || wanted == state.applied) return GST_FLOW_OK;

  if (state.encoder != nullptr && wanted.same_but_rates(state.applied)) {
    x264_param_t current;
    // Compares against the parameters x264 really holds, which it may have adjusted when opening,
    // and lets everything unrelated to rates carry over unchanged.
    x264_encoder_parameters(state.encoder, &current);
    x264_param_t next = current;
    apply_rate_control(next, wanted);
    // Going from bit rate 0 to 4000 changes constant quality into an average rate, which a running
    // encoder cannot take, so it restarts. In CBR, 4000 to 6000 keeps the method and has VBV on
    // both sides, so it is changed in place. The same step without a cap has no VBV and restarts.
    const bool same_method = next.rc.i_rc_method == current.rc.i_rc_method;
    const bool same_rates = same_method && next.rc.i_bitrate == current.rc.i_bitrate &&
                            next.rc.i_vbv_max_bitrate == current.rc.i_vbv_max_bitrate &&
                            next.rc.i_vbv_buffer_size == current.rc.i_vbv_buffer_size &&
                            next.rc.i_qp_constant == current.rc.i_qp_constant &&
                            next.rc.f_rf_constant == current.rc.f_rf_constant;
    // Only the key-frame interval changed (the counter takes it), or rates that x264 takes in place.
    if (same_rates ||
        (same_method && uses_vbv(current) && uses_vbv(next) && x264_encoder_reconfig(state.encoder, &next) == 0)) {
      GST_INFO_OBJECT(self, "now %u kbit/s, VBV %u kbit, gop %d", wanted.bitrate, wanted.vbv_buffer_size,
                      wanted.gop_size);
      state.applied = wanted;
      return GST_FLOW_OK;
    }
  }
  GST_INFO_OBJECT(self, "restarting the encoder for new settings");
  // The old encoder's held frames go out before the new key frame; otherwise they would be lost
  // when open_encoder closes it.
  GstFlowReturn ret = drain_encoder(self);
  if (ret != GST_FLOW_OK) return ret;
  return open_encoder(self, wanted) ? GST_FLOW_OK : GST_FLOW_ERROR;
}

static gboolean kelvane_h264_encoder_set_format(GstVideoEncoder* encoder, GstVideoCodecState* input) {
  auto* self = KELVANE_H264_ENCODER(encoder);
  EncoderState& state = state_of(self);
  // The old encoder is drained while the old input state and output caps still apply to its
  // frames.
  if (state.encoder != nullptr && drain_encoder(self) != GST_FLOW_OK) return FALSE;
  if (state.input_state != nullptr) gst_video_codec_state_unref(state.input_state);
  // Input, profile and liveness must all be in place before open_encoder, which reads them when
  // filling in the parameters.
  state.input_state = gst_video_codec_state_ref(input);
  state.profile = negotiated_profile(encoder);
  state.live_input = upstream_is_live(encoder);

  GST_OBJECT_LOCK(self);
  const EncoderSettings settings = state.settings;
  // The new encoder starts with the current settings, so an earlier change needs no second restart
  // at the first frame.
  state.settings_changed = false;
  GST_OBJECT_UNLOCK(self);
  if (!open_encoder(self, settings)) return FALSE;

  // Size and frame rate are not given here; the base class takes them from the input state passed
  // along below.
  GstCaps* caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                      G_TYPE_STRING, "au", "profile", G_TYPE_STRING, state.profile.c_str(), nullptr);
  GstVideoCodecState* output = gst_video_encoder_set_output_state(encoder, caps, input);
  // The returned state is an extra reference; the base class keeps its own.
  gst_video_codec_state_unref(output);
  return gst_video_encoder_negotiate(encoder);
}

static GstFlowReturn kelvane_h264_encoder_handle_frame(GstVideoEncoder* encoder, GstVideoCodecFrame* frame) {
  auto* self = KELVANE_H264_ENCODER(encoder);
  EncoderState& state = state_of(self);
  // Runs before the frame is touched, because it may replace the encoder and so decide that this
  // frame becomes a key frame.
  GstFlowReturn ret = apply_changed_settings(self);
  if (ret != GST_FLOW_OK || state.encoder == nullptr || state.input_state == nullptr) {
    // This method holds a reference to the frame, so each early return has to give it up.
    gst_video_codec_frame_unref(frame);
    return ret != GST_FLOW_OK ? ret : GST_FLOW_NOT_NEGOTIATED;
  }

  GstVideoFrame video;
  // Mapping with the input state's info also honours a video meta on the buffer, so strides and
  // plane offsets need not be the default ones.
  if (!gst_video_frame_map(&video, &state.input_state->info, frame->input_buffer, GST_MAP_READ)) {
    gst_video_codec_frame_unref(frame);
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Could not read an input frame."), (nullptr));
    return GST_FLOW_ERROR;
  }

  x264_picture_t input;
  // Only initialises the structure. The planes below point into the mapped frame, so x264 must not
  // be asked to free this picture.
  x264_picture_init(&input);
  input.img.i_csp = GST_VIDEO_FRAME_FORMAT(&video) == GST_VIDEO_FORMAT_NV12 ? X264_CSP_NV12 : X264_CSP_I420;
  // Two planes for NV12 and three for I420.
  input.img.i_plane = static_cast<int>(GST_VIDEO_FRAME_N_PLANES(&video));
  for (int plane = 0; plane < input.img.i_plane; ++plane) {
    input.img.plane[plane] = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&video, plane));
    input.img.i_stride[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&video, plane);
  }
  // Without a timestamp the frame number stands in, so that a stream with no timestamps at all
  // still gives x264 rising values.
  input.i_pts = GST_CLOCK_TIME_IS_VALID(frame->pts) ? static_cast<int64_t>(frame->pts)
                                                    : static_cast<int64_t>(frame->system_frame_number);
  // A number and not a pointer, so nothing is kept alive by it; push_encoded finds the frame again
  // with it.
  input.opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(frame->system_frame_number));

  // A key frame starts the stream, answers a request, and comes every gop-size frames (0 and 1: every
  // frame; -1: only the first).
  const gint gop = state.applied.gop_size;
  // With a gop-size of 75, frame 0 sets the counter to 1, frame 74 raises it to 75, and frame 75
  // is the next key frame. A requested key frame restarts the count from there.
  bool key = state.next_is_key || GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame) || (gop >= 0 && gop <= 1) ||
             (gop > 1 && state.frames_since_key >= static_cast<guint64>(gop));
  if (key) {
    // An IDR picture, so nothing after it refers to anything before it. Other frames keep the
    // automatic type, which cannot turn into a scene-cut key frame with the parameters used here.
    input.i_type = X264_TYPE_IDR;
    state.frames_since_key = 1;
    state.next_is_key = false;
  } else {
    ++state.frames_since_key;
  }

  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  x264_picture_t output;
  x264_picture_init(&output);
  // The output structure describes the picture that came out, which need not be the one that went
  // in.
  const int size = x264_encoder_encode(state.encoder, &nals, &nal_count, &input, &output);
  // x264 has made its own copy by now, even if it holds the picture back, so the mapping can end
  // before the output is handled.
  gst_video_frame_unmap(&video);
  // Only our reference goes; the base class keeps the frame until it is finished, and push_encoded
  // looks it up there.
  gst_video_codec_frame_unref(frame);
  if (size < 0) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Encoding a frame failed."), (nullptr));
    return GST_FLOW_ERROR;
  }
  return push_encoded(self, nals, nal_count, size, output);
}

static GstFlowReturn kelvane_h264_encoder_finish(GstVideoEncoder* encoder) {
  // At the end of the stream the held frames are the last ones, and none may be left behind.
  return drain_encoder(KELVANE_H264_ENCODER(encoder));
}

static gboolean kelvane_h264_encoder_flush(GstVideoEncoder* encoder) {
  auto* self = KELVANE_H264_ENCODER(encoder);
  EncoderState& state = state_of(self);
  // Without an encoder nothing is held; set_format will open one.
  if (state.encoder == nullptr) return TRUE;
  // Frames still inside x264 belong to the flushed stream: drop them with the encoder.
  GST_OBJECT_LOCK(self);
  // The current settings go into the new encoder, so a pending change is dealt with as well.
  const EncoderSettings settings = state.settings;
  state.settings_changed = false;
  GST_OBJECT_UNLOCK(self);
  return open_encoder(self, settings);
}

// Brings the state back to before the first set_format. The property values stay, so a restarted
// element encodes with the same settings.
static gboolean kelvane_h264_encoder_stop(GstVideoEncoder* encoder) {
  EncoderState& state = state_of(encoder);
  close_encoder(state);
  if (state.input_state != nullptr) {
    gst_video_codec_state_unref(state.input_state);
    state.input_state = nullptr;
  }
  return TRUE;
}

static gboolean kelvane_h264_encoder_propose_allocation(GstVideoEncoder* encoder, GstQuery* query) {
  // Tells upstream that buffers with their own strides and plane offsets are welcome, which spares
  // it a copy. handle_frame can take them because it uses the strides of the mapped frame.
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_VIDEO_ENCODER_CLASS(kelvane_h264_encoder_parent_class)->propose_allocation(encoder, query);
}

// Flags for properties that may change while playing; handle_frame picks such changes up before
// its next frame.
static GParamFlags live_flags() {
  return static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
}

static void kelvane_h264_encoder_class_init(KelvaneH264EncoderClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstVideoEncoderClass* encoder_class = GST_VIDEO_ENCODER_CLASS(klass);

  gobject_class->set_property = kelvane_h264_encoder_set_property;
  gobject_class->get_property = kelvane_h264_encoder_get_property;
  gobject_class->finalize = kelvane_h264_encoder_finalize;

  // GObject brings values into the limits given in these specs before calling the setter, so
  // set_property does no range checks. The defaults must match those of EncoderSettings, hence the
  // shared constants.
  g_object_class_install_property(
      gobject_class, PROP_BITRATE,
      g_param_spec_uint("bitrate", "Bitrate", "Bitrate in kbit/sec (0 = constant quality instead)", 0,
                        MAX_BITRATE_KBPS, DEFAULT_BITRATE, live_flags()));
  g_object_class_install_property(
      gobject_class, PROP_MAX_BITRATE,
      g_param_spec_uint("max-bitrate", "Max Bitrate", "Maximum bitrate in kbit/sec of the VBR modes (0 = no cap)",
                        0, MAX_BITRATE_KBPS, DEFAULT_MAX_BITRATE, live_flags()));
  g_object_class_install_property(
      gobject_class, PROP_VBV_BUFFER_SIZE,
      g_param_spec_uint("vbv-buffer-size", "VBV Buffer Size",
                        "VBV (HRD) buffer size in kbits (0 = one second of the bitrate)", 0, G_MAXUINT,
                        DEFAULT_VBV_BUFFER_SIZE, live_flags()));
  g_object_class_install_property(
      gobject_class, PROP_PRESET,
      g_param_spec_enum("preset", "Encoding Preset", "Encoding speed and latency preset", KELVANE_TYPE_NV_PRESET,
                        DEFAULT_PRESET, live_flags()));
  g_object_class_install_property(
      gobject_class, PROP_GOP_SIZE,
      g_param_spec_int("gop-size", "GOP size",
                       "Number of frames between key frames (-1 = only the first; 0 and 1 = every frame)", -1,
                       G_MAXINT, DEFAULT_GOP_SIZE, live_flags()));
  g_object_class_install_property(
      gobject_class, PROP_B_ADAPT,
      g_param_spec_boolean("b-adapt", "B Adapt", "Decide the number of B-frames adaptively", DEFAULT_B_ADAPT,
                           live_flags()));
  g_object_class_install_property(
      gobject_class, PROP_AUD,
      g_param_spec_boolean("aud", "AUD", "Put an access unit delimiter before every picture", DEFAULT_AUD,
                           live_flags()));
  g_object_class_install_property(
      gobject_class, PROP_RC_MODE,
      g_param_spec_enum("rc-mode", "RC Mode", "Rate control mode", KELVANE_TYPE_NV_RC_MODE, DEFAULT_RC_MODE,
                        live_flags()));
  g_object_class_install_property(
      gobject_class, PROP_BFRAMES,
      g_param_spec_uint("bframes", "B-Frames", "Number of B-frames between I and P (none while zerolatency)", 0,
                        MAX_BFRAMES, DEFAULT_BFRAMES, live_flags()));
  g_object_class_install_property(
      gobject_class, PROP_ZEROLATENCY,
      g_param_spec_boolean("zerolatency", "Zerolatency",
                           "Output every picture as soon as it is encoded (no reordering or look-ahead)",
                           DEFAULT_ZEROLATENCY, live_flags()));
  // 51 is the highest quantiser of 8-bit H.264.
  g_object_class_install_property(
      gobject_class, PROP_QP_CONST,
      g_param_spec_int("qp-const", "Constant QP", "Quantizer of the constqp mode (-1 = encoder default)", -1, 51,
                       DEFAULT_QP_CONST, live_flags()));

  // The sink template is missing on purpose: each subclass adds its own with
  // kelvane_h264_encoder_class_add_sink_template, or its instances have no input to create.
  gst_element_class_add_static_pad_template(element_class, &src_template);

  encoder_class->set_format = kelvane_h264_encoder_set_format;
  encoder_class->handle_frame = kelvane_h264_encoder_handle_frame;
  encoder_class->finish = kelvane_h264_encoder_finish;
  encoder_class->flush = kelvane_h264_encoder_flush;
  encoder_class->stop = kelvane_h264_encoder_stop;
  encoder_class->propose_allocation = kelvane_h264_encoder_propose_allocation;

  GST_DEBUG_CATEGORY_INIT(kelvane_h264_encoder_debug, "kelvaneh264enc", 0, "H.264 encoding with x264");
  // The abstract base and both enums are no elements of their own, but documentation tools should
  // still list them with the plugin.
  gst_type_mark_as_plugin_api(KELVANE_TYPE_H264_ENCODER, static_cast<GstPluginAPIFlags>(0));
  gst_type_mark_as_plugin_api(KELVANE_TYPE_NV_PRESET, static_cast<GstPluginAPIFlags>(0));
  gst_type_mark_as_plugin_api(KELVANE_TYPE_NV_RC_MODE, static_cast<GstPluginAPIFlags>(0));
}

static void kelvane_h264_encoder_init(KelvaneH264Encoder* self) {
  auto* priv = static_cast<KelvaneH264EncoderPrivate*>(kelvane_h264_encoder_get_instance_private(self));
  // Starts with the defaults announced in the property specs and with no encoder; x264 is opened
  // only once the input format is known.
  priv->state = new EncoderState();
}
