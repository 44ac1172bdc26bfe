/*
 * Relabels raw video caps from a GPU memory feature to plain system memory while the buffers
 * themselves pass through untouched. A concrete subclass calls
 * kelvane_memory_download_class_set_feature while its class is being set up, which builds both pad
 * templates and leaves the feature string on the class. Caps negotiation later reads that string
 * from the class to work out what upstream may send.
 */
#include "memory_download.hpp"

#include <string>

GST_DEBUG_CATEGORY_STATIC(kelvane_memory_download_debug);
#define GST_CAT_DEFAULT kelvane_memory_download_debug

namespace {

// Starts with a comma because it is appended straight after the media type and its optional
// feature.
constexpr const char* video_fields =
    ", format=(string){ BGRA, BGRx, RGBA, RGBx, NV12, I420, YV12, Y42B, Y444, AYUV, VUYA, P010_10LE }"
    ", width=(int)[1, 16384], height=(int)[1, 16384], framerate=(fraction)[0/1, 2147483647/1]";

}  // namespace

G_DEFINE_ABSTRACT_TYPE(KelvaneMemoryDownload, kelvane_memory_download, GST_TYPE_BASE_TRANSFORM)

void kelvane_memory_download_class_set_feature(KelvaneMemoryDownloadClass* klass, const char* memory_feature) {
  // Only the pointer is kept, so the string must outlive the class, as a literal does. It must not
  // be null: the concatenation below reads it at once.
  klass->memory_feature = memory_feature;
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  std::string featured = std::string("video/x-raw(") + memory_feature + ")" + video_fields;
  std::string plain = std::string("video/x-raw") + video_fields;

  // Order is preference in caps, so the featured form is offered before the plain one.
  GstCaps* sink_caps = gst_caps_from_string((featured + "; " + plain).c_str());
  GstCaps* src_caps = gst_caps_from_string(plain.c_str());
  gst_element_class_add_pad_template(element_class,
                                     gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink_caps));
  gst_element_class_add_pad_template(element_class,
                                     gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src_caps));
  // Each template holds its own reference to its caps, so the ones created here are dropped.
  gst_caps_unref(sink_caps);
  gst_caps_unref(src_caps);
}

// Downstream every structure loses its feature; upstream it may come with the feature or without.
static GstCaps* kelvane_memory_download_transform_caps(GstBaseTransform* trans, GstPadDirection direction,
                                                       GstCaps* caps, GstCaps* filter) {
  auto* klass = KELVANE_MEMORY_DOWNLOAD_GET_CLASS(trans);
  GstCaps* result = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* structure = gst_caps_get_structure(caps, i);
    if (direction == GST_PAD_SINK) {
      gst_caps_append_structure_full(result, gst_structure_copy(structure),
                                     gst_caps_features_new_single(GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY));
    } else {
      // One plain NV12 structure from downstream becomes two here, featured NV12 and then plain
      // NV12.
      gst_caps_append_structure_full(result, gst_structure_copy(structure),
                                     gst_caps_features_new_single(klass->memory_feature));
      gst_caps_append_structure_full(result, gst_structure_copy(structure),
                                     gst_caps_features_new_single(GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY));
    }
  }
  // Going downstream, a featured and a plain structure with equal fields both turn plain;
  // simplifying merges the duplicates.
  result = gst_caps_simplify(result);
  if (filter != nullptr) {
    // With the filter as first operand, the result follows the filter's order of preference.
    GstCaps* intersection = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = intersection;
  }
  return result;
}

// Upstream's buffers come out unchanged, so their allocation is upstream's own business: answer for
// ourselves instead of passing a query with featured caps to a peer that only knows plain ones.
static gboolean kelvane_memory_download_propose_allocation(GstBaseTransform* trans, GstQuery* decide_query,
                                                           GstQuery* query) {
  // The query counts as answered but stays unfilled, so upstream is offered no pool or allocator.
  return TRUE;
}

static void kelvane_memory_download_class_init(KelvaneMemoryDownloadClass* klass) {
  GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
  trans_class->transform_caps = kelvane_memory_download_transform_caps;
  trans_class->propose_allocation = kelvane_memory_download_propose_allocation;
  trans_class->passthrough_on_same_caps = FALSE;
  GST_DEBUG_CATEGORY_INIT(kelvane_memory_download_debug, "kelvanememorydownload", 0,
                          "GPU-featured frames to system memory");
  gst_type_mark_as_plugin_api(KELVANE_TYPE_MEMORY_DOWNLOAD, static_cast<GstPluginAPIFlags>(0));
}

static void kelvane_memory_download_init(KelvaneMemoryDownload* self) {
  // Set per instance and not derived from equal caps, since the two pads' caps can differ in their
  // memory feature.
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}
