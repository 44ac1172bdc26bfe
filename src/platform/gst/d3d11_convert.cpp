/*
 * Converts raw video frames from one colour format and size to another while both pads keep the
 * Direct3D 11 memory feature. Negotiation runs through transform_caps and fixate_caps; set_info
 * then settles how frames will be handled: passed through untouched, converted by the direct RGB
 * to YUV 4:2:0 routine, or given to a GstVideoConverter. transform_frame only follows that choice,
 * so set_info must have succeeded before it. submit_input_buffer runs ahead of the base class for
 * each buffer and decides whether a pending renegotiation may go on. The border setting is shared
 * with application threads under the object lock.
 */
#include "d3d11_convert.hpp"

#include <gst/video/video.h>

#include <algorithm>
#include <cmath>

#include "caps_features.hpp"
#include "frame_work_threads.hpp"
#include "rgb_to_yuv420.hpp"

GST_DEBUG_CATEGORY_STATIC(kelvane_d3d11_convert_debug);
#define GST_CAT_DEFAULT kelvane_d3d11_convert_debug

namespace {

constexpr gboolean DEFAULT_ADD_BORDERS = TRUE;
// The converter splits each frame into this many stripes at most (fewer where the frames are small or few).
constexpr guint MAX_CONVERTER_THREADS = 4;

// GObject numbers properties from 1, so id 0 stays unused.
enum {
  PROP_0,
  PROP_ADD_BORDERS,
};

// Both pads use this one list, so a format added here is offered as input and as output alike, and
// the converter has to handle it in both roles.
#define CONVERT_FORMATS "{ BGRA, BGRx, RGBA, RGBx, NV12, I420, YV12, Y42B, Y444, AYUV, VUYA }"
#define CONVERT_CAPS                                                                  \
  "video/x-raw(" KELVANE_CAPS_FEATURE_D3D11_MEMORY "), format=(string)" CONVERT_FORMATS \
  ", width=(int)[1, 16384], height=(int)[1, 16384], framerate=(fraction)[0/1, 2147483647/1]"

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(CONVERT_CAPS));
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(CONVERT_CAPS));

}  // namespace

struct _D3D11Convert {
  GstVideoFilter parent;
  gboolean add_borders;  // object lock
  // Owned here. Null while frames pass through or go the direct way; set_info, stop and finalize
  // free it.
  GstVideoConverter* converter;
  // A captured picture into the encoder's form at the same size goes the direct way (streaming thread).
  gboolean direct;
  // Filled in only when direct is TRUE; otherwise the values are left over from earlier caps or
  // zero.
  kelvane::Yuv420Coefficients direct_coefficients;
};

G_DEFINE_TYPE(D3D11Convert, kelvane_d3d11_convert, GST_TYPE_VIDEO_FILTER)

static void kelvane_d3d11_convert_set_property(GObject* object, guint prop_id, const GValue* value,
                                               GParamSpec* pspec) {
  auto* self = KELVANE_D3D11_CONVERT(object);
  switch (prop_id) {
    case PROP_ADD_BORDERS:
      GST_OBJECT_LOCK(self);
      // Frames never look at this field. set_info copies it when it works out the rectangle for
      // the converter, so the value counts at that moment and not per frame.
      self->add_borders = g_value_get_boolean(value);
      GST_OBJECT_UNLOCK(self);
      gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(self));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void kelvane_d3d11_convert_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
  auto* self = KELVANE_D3D11_CONVERT(object);
  switch (prop_id) {
    case PROP_ADD_BORDERS:
      GST_OBJECT_LOCK(self);
      g_value_set_boolean(value, self->add_borders);
      GST_OBJECT_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
}

static void kelvane_d3d11_convert_finalize(GObject* object) {
  auto* self = KELVANE_D3D11_CONVERT(object);
  // Does nothing if stop has already freed the converter and cleared the pointer.
  g_clear_pointer(&self->converter, gst_video_converter_free);
  // The parent's finalize comes last because the instance must still exist while its own members
  // are released.
  G_OBJECT_CLASS(kelvane_d3d11_convert_parent_class)->finalize(object);
}

// Any format and size on the other side, with the same memory feature and frame rate.
static GstCaps* kelvane_d3d11_convert_transform_caps(GstBaseTransform* trans, GstPadDirection direction,
                                                     GstCaps* caps, GstCaps* filter) {
  // Collects a widened copy of each structure: any format, any size, but the frame rate, other
  // fields and caps features as they were. Frames go in and out one for one, so a different rate
  // cannot be offered.
  GstCaps* open = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* structure = gst_caps_get_structure(caps, i);
    GstCapsFeatures* features = gst_caps_get_features(caps, i);
    // Skips a structure that the widened ones already cover. With BGRA and NV12 both at 1280x720
    // and 30/1, the first loses its format and size, and the second is then a subset of it.
    // Features take part in the test, so the same fields with another memory feature are kept.
    if (i > 0 && gst_caps_is_subset_structure_full(open, structure, features)) continue;
    // The structure still belongs to the caller's caps, so only a copy may be changed. The append
    // below takes ownership of this copy and of the copied features.
    structure = gst_structure_copy(structure);
    // Colorimetry and chroma siting describe the samples of one format. Left in, an input's YUV
    // values would be demanded of an RGB output too.
    gst_structure_remove_fields(structure, "format", "colorimetry", "chroma-site", nullptr);
    // This range is wider than the 16384 of the pad templates, which are not applied here.
    gst_structure_set(structure, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE, 1,
                      G_MAXINT, nullptr);
    // A structure without the field stays without it, so no new restriction is added.
    if (gst_structure_has_field(structure, "pixel-aspect-ratio"))
      gst_structure_set(structure, "pixel-aspect-ratio", GST_TYPE_FRACTION_RANGE, 1, G_MAXINT, G_MAXINT, 1,
                        nullptr);
    gst_caps_append_structure_full(open, structure, gst_caps_features_copy(features));
  }
  // The unchanged caps first, so that same-in-same-out (passthrough) is preferred.
  GstCaps* result = gst_caps_merge(gst_caps_ref(caps), open);
  // The intersection keeps the filter's order, so the caller's preference outranks the
  // passthrough-first order of the merged caps.
  if (filter != nullptr) {
    GstCaps* intersection = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = intersection;
  }
  GST_DEBUG_OBJECT(trans, "%s %" GST_PTR_FORMAT " -> %" GST_PTR_FORMAT,
                   direction == GST_PAD_SINK ? "downstream" : "upstream", caps, result);
  return result;
}

// Keeps what it can of the other side: its format, its size, square pixels.
static GstCaps* kelvane_d3d11_convert_fixate_caps(GstBaseTransform* trans, GstPadDirection direction,
                                                  GstCaps* caps, GstCaps* othercaps) {
  // Only the first, most preferred structure is fixated. These calls consume the reference they
  // get and may return other caps, so the pointer has to be reassigned, and the structures may be
  // fetched only afterwards.
  othercaps = gst_caps_truncate(gst_caps_make_writable(othercaps));
  GstStructure* from = gst_caps_get_structure(caps, 0);
  GstStructure* to = gst_caps_get_structure(othercaps, 0);

  const gchar* format = gst_structure_get_string(from, "format");
  // When the input's format is not on offer, the first of the list is taken: BGRA against { NV12,
  // I420 } becomes NV12.
  if (format != nullptr && !gst_structure_fixate_field_string(to, "format", format))
    gst_structure_fixate_field(to, "format");
  gint width = 0, height = 0;
  // Width and height are fitted separately, so the shape can change: 1920x1080 against a fixed
  // 1280x960 gives 1280x960, and set_info deals with the difference in shape.
  if (gst_structure_get_int(from, "width", &width)) gst_structure_fixate_field_nearest_int(to, "width", width);
  if (gst_structure_get_int(from, "height", &height)) gst_structure_fixate_field_nearest_int(to, "height", height);
  if (gst_structure_has_field(to, "pixel-aspect-ratio"))
    gst_structure_fixate_field_nearest_fraction(to, "pixel-aspect-ratio", 1, 1);
  else
    gst_structure_set(to, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  // The defaults are never used for fixating: without a rate on the input, the output's rate is
  // left to the general fixation below.
  gint fps_n = 0, fps_d = 1;
  if (gst_structure_get_fraction(from, "framerate", &fps_n, &fps_d))
    gst_structure_fixate_field_nearest_fraction(to, "framerate", fps_n, fps_d);

  // Settles whatever is still open, such as a format where the input named none. The structure
  // pointer must not be used after this.
  othercaps = gst_caps_fixate(othercaps);
  GST_DEBUG_OBJECT(trans, "fixated to %" GST_PTR_FORMAT, othercaps);
  return othercaps;
}

// The rectangle of the output that the picture fills when its shape is kept (the rest becomes border).
static void fitted_rectangle(const GstVideoInfo* in, const GstVideoInfo* out, gint* x, gint* y, gint* width,
                             gint* height) {
  // A pixel aspect ratio with a zero denominator counts as square pixels.
  const double in_par = in->par_d > 0 ? static_cast<double>(in->par_n) / in->par_d : 1.0;
  const double out_par = out->par_d > 0 && out->par_n > 0 ? static_cast<double>(out->par_n) / out->par_d : 1.0;
  // Both ratios are display shapes, pixel shape included, so pictures with non-square pixels
  // compare correctly.
  const double picture_ratio = in->width * in_par / in->height;
  const double output_ratio = out->width * out_par / out->height;
  *x = 0;
  *y = 0;
  *width = out->width;
  *height = out->height;
  // A wider picture gets bars above and below: 1920x1080 into 1280x960 gives height 1280 / 1.778 =
  // 720 and y = 120. A narrower one gets bars at the sides: 1080x1920 into 1920x1080 gives width
  // 607.5, rounded to 608, and x = 656. Sizes and offsets are made even so that the edges fall on
  // whole chroma samples of the 4:2:0 formats. Equal shapes keep the full output.
  if (picture_ratio > output_ratio) {
    *height = std::clamp(static_cast<gint>(std::lround(out->width * out_par / picture_ratio)) & ~1, 2,
                         out->height);
    *y = ((out->height - *height) / 2) & ~1;
  } else if (picture_ratio < output_ratio) {
    *width = std::clamp(static_cast<gint>(std::lround(out->height * picture_ratio / out_par)) & ~1, 2,
                        out->width);
    *x = ((out->width - *width) / 2) & ~1;
  }
}

static gboolean kelvane_d3d11_convert_set_info(GstVideoFilter* filter, GstCaps* incaps, GstVideoInfo* in_info,
                                               GstCaps* outcaps, GstVideoInfo* out_info) {
  auto* self = KELVANE_D3D11_CONVERT(filter);
  // The old choice is dropped before a new one is made, so no return path below leaves a converter
  // built for earlier caps.
  g_clear_pointer(&self->converter, gst_video_converter_free);
  self->direct = FALSE;

  if (gst_video_info_is_equal(in_info, out_info)) {
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(filter), TRUE);
    return TRUE;
  }
  // The passthrough setting outlives a caps change, so it has to be switched off explicitly after
  // equal caps.
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(filter), FALSE);

  // Only equal sizes go the direct way, so there is no border to draw whatever add-borders says.
  if (std::optional<kelvane::Yuv420Coefficients> direct = kelvane::direct_yuv420_coefficients(in_info, out_info)) {
    self->direct = TRUE;
    self->direct_coefficients = *direct;
    GST_DEBUG_OBJECT(self, "converting %" GST_PTR_FORMAT " to %" GST_PTR_FORMAT " directly", incaps, outcaps);
    return TRUE;
  }

  // The lock covers only the copy; building a converter while holding it would block threads that
  // set properties.
  GST_OBJECT_LOCK(self);
  const bool add_borders = self->add_borders;
  GST_OBJECT_UNLOCK(self);

  // Without borders the picture is stretched over the whole output.
  gint x = 0, y = 0, width = out_info->width, height = out_info->height;
  if (add_borders) fitted_rectangle(in_info, out_info, &x, &y, &width, &height);

  // Stripes for the larger side's pixels at the output's rate: one at 720p30, two at 1080p60.
  const std::uint64_t pixels =
      std::max(static_cast<std::uint64_t>(in_info->width) * static_cast<std::uint64_t>(in_info->height),
               static_cast<std::uint64_t>(out_info->width) * static_cast<std::uint64_t>(out_info->height));
  // For example, 3840x2160 at 60 is about 498 million pixels a second, which wants 8 stripes and
  // gets 4, or fewer on a machine with fewer cores.
  const guint threads = kelvane::frame_work_threads(pixels, out_info->fps_n, out_info->fps_d,
                                                    kelvane::converted_pixels_per_thread, MAX_CONVERTER_THREADS);
  GST_DEBUG_OBJECT(self, "%u stripe threads", threads);
  // The border colour is opaque black in ARGB order. The fill shows only where the rectangle is
  // smaller than the output. The converter takes ownership of these options, so they are not freed
  // here, even on failure.
  GstStructure* options = gst_structure_new(
      "options", GST_VIDEO_CONVERTER_OPT_DEST_X, G_TYPE_INT, x, GST_VIDEO_CONVERTER_OPT_DEST_Y, G_TYPE_INT, y,
      GST_VIDEO_CONVERTER_OPT_DEST_WIDTH, G_TYPE_INT, width, GST_VIDEO_CONVERTER_OPT_DEST_HEIGHT, G_TYPE_INT,
      height, GST_VIDEO_CONVERTER_OPT_FILL_BORDER, G_TYPE_BOOLEAN, TRUE, GST_VIDEO_CONVERTER_OPT_BORDER_ARGB,
      G_TYPE_UINT, 0xff000000u, GST_VIDEO_CONVERTER_OPT_THREADS, G_TYPE_UINT, threads, nullptr);
  self->converter = gst_video_converter_new(in_info, out_info, options);
  if (self->converter == nullptr) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Cannot convert between these formats."),
                      ("from %" GST_PTR_FORMAT " to %" GST_PTR_FORMAT, incaps, outcaps));
    return FALSE;
  }
  GST_DEBUG_OBJECT(self, "converting %" GST_PTR_FORMAT " to %" GST_PTR_FORMAT " into %dx%d+%d+%d", incaps, outcaps,
                   width, height, x, y);
  return TRUE;
}

static GstFlowReturn kelvane_d3d11_convert_transform_frame(GstVideoFilter* filter, GstVideoFrame* in_frame,
                                                           GstVideoFrame* out_frame) {
  auto* self = KELVANE_D3D11_CONVERT(filter);
  // In passthrough there is neither a converter nor the direct way; the base class does not call
  // this method then.
  if (self->direct)
    kelvane::convert_rgb_to_yuv420(self->direct_coefficients, in_frame, out_frame);
  else
    gst_video_converter_frame(self->converter, in_frame, out_frame);
  return GST_FLOW_OK;
}

// A new frame rate asked for downstream (a quality change while live) cannot come out of the frames already
// on their way, and the base class would fail them as not negotiated. The request travels on upstream to the
// source, which renegotiates; until its new frames arrive, the current output stays.
static GstFlowReturn kelvane_d3d11_convert_submit_input_buffer(GstBaseTransform* trans, gboolean is_discont,
                                                               GstBuffer* input) {
  // Checking also clears the pad's flag, and the base class looks at the same flag. Whatever is
  // decided here must therefore be passed on by setting the flag again or leaving it cleared.
  if (gst_pad_check_reconfigure(trans->srcpad)) {
    bool reachable = true;
    GstCaps* incaps = gst_pad_get_current_caps(trans->sinkpad);
    // Without input caps nothing can be judged yet, so the request goes to the base class as
    // usual.
    if (incaps != nullptr) {
      GstCaps* possible = kelvane_d3d11_convert_transform_caps(trans, GST_PAD_SINK, incaps, nullptr);
      // The peer is asked with what this input can become as the filter. An input at 60/1 keeps
      // that rate in every candidate, so a downstream that now takes only 30/1 leaves nothing.
      GstCaps* wanted = gst_pad_peer_query_caps(trans->srcpad, possible);
      reachable = !gst_caps_is_empty(wanted);
      gst_caps_unref(wanted);
      gst_caps_unref(possible);
      gst_caps_unref(incaps);
    }
    // Setting the flag again lets the base class renegotiate with this very buffer. Left cleared,
    // the buffer is converted to the caps already in force.
    if (reachable)
      gst_pad_mark_reconfigure(trans->srcpad);
    else
      GST_DEBUG_OBJECT(trans, "downstream asks for what this input cannot give; waiting for upstream to follow");
  }
  return GST_BASE_TRANSFORM_CLASS(kelvane_d3d11_convert_parent_class)->submit_input_buffer(trans, is_discont, input);
}

static gboolean kelvane_d3d11_convert_stop(GstBaseTransform* trans) {
  auto* self = KELVANE_D3D11_CONVERT(trans);
  // Leaves the state that init gave, so a restart depends on a new set_info.
  g_clear_pointer(&self->converter, gst_video_converter_free);
  self->direct = FALSE;
  return TRUE;
}

static void kelvane_d3d11_convert_class_init(D3D11ConvertClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
  GstVideoFilterClass* filter_class = GST_VIDEO_FILTER_CLASS(klass);

  gobject_class->set_property = kelvane_d3d11_convert_set_property;
  gobject_class->get_property = kelvane_d3d11_convert_get_property;
  gobject_class->finalize = kelvane_d3d11_convert_finalize;

  g_object_class_install_property(
      gobject_class, PROP_ADD_BORDERS,
      g_param_spec_boolean("add-borders", "Add Borders",
                           "Keep the picture's shape when scaling to another shape, with black borders",
                           DEFAULT_ADD_BORDERS,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                    GST_PARAM_MUTABLE_PLAYING)));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Direct3D11 colorspace converter and scaler",
                                        "Filter/Converter/Scaler/Video/Hardware",
                                        "Converts colour format and size of Direct3D11-featured frames",
                                        "Kelvane developers");

  // The base class compares caps, set_info compares video info. They differ when, say, the input
  // caps have no pixel-aspect-ratio and the fixated output says 1/1: the caps are unequal but the
  // info is the same, and set_info still passes the frames through.
  trans_class->passthrough_on_same_caps = TRUE;
  trans_class->transform_caps = kelvane_d3d11_convert_transform_caps;
  trans_class->fixate_caps = kelvane_d3d11_convert_fixate_caps;
  trans_class->stop = kelvane_d3d11_convert_stop;
  trans_class->submit_input_buffer = kelvane_d3d11_convert_submit_input_buffer;
  filter_class->set_info = kelvane_d3d11_convert_set_info;
  filter_class->transform_frame = kelvane_d3d11_convert_transform_frame;

  GST_DEBUG_CATEGORY_INIT(kelvane_d3d11_convert_debug, "d3d11convert", 0,
                          "Conversion and scaling of Direct3D11-featured frames");
}

// GObject zeroes the instance, so the converter starts null and direct starts FALSE; only the
// property needs a value.
static void kelvane_d3d11_convert_init(D3D11Convert* self) { self->add_borders = DEFAULT_ADD_BORDERS; }
