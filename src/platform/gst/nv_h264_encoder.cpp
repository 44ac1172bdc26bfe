/*
 * Defines the system-memory H.264 encoder as a thin GObject subclass of KelvaneH264Encoder: class
 * setup adds the sink template, the element's metadata and a debug category, while instances add
 * no state of their own.
 */
#include "nv_h264_encoder.hpp"

#include "caps_features.hpp"

GST_DEBUG_CATEGORY_STATIC(kelvane_nv_h264_encoder_debug);
#define GST_CAT_DEFAULT kelvane_nv_h264_encoder_debug

struct _NvH264Enc {
  // Must stay the first member, since GObject casts reach the parent through the instance's own
  // address.
  KelvaneH264Encoder parent;
};

G_DEFINE_TYPE(NvH264Enc, kelvane_nv_h264_encoder, KELVANE_TYPE_H264_ENCODER)

static void kelvane_nv_h264_encoder_class_init(NvH264EncClass* klass) {
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  kelvane_h264_encoder_class_add_sink_template(element_class, nullptr);
  gst_element_class_set_static_metadata(element_class, "NVENC H.264 Video Encoder", "Codec/Encoder/Video/Hardware",
                                        "Encodes H.264 from system-memory NV12 or I420 frames", "Kelvane developers");
  GST_DEBUG_CATEGORY_INIT(kelvane_nv_h264_encoder_debug, "nvh264enc", 0, "Encodes H.264 from system-memory NV12 or I420 frames");
}

static void kelvane_nv_h264_encoder_init(NvH264Enc* self) {}
