// The common ground of "nvh264enc" and "nvd3d11h264enc": H.264 in software (libx264) behind the property set
// of the hardware encoders they stand in for. Rate, VBV size and key-frame interval can change while
// playing and take effect at the next frame; other changes restart the encoder at a key frame.
#pragma once

#include <gst/video/gstvideoencoder.h>

G_BEGIN_DECLS

#define KELVANE_TYPE_H264_ENCODER (kelvane_h264_encoder_get_type())
G_DECLARE_DERIVABLE_TYPE(KelvaneH264Encoder, kelvane_h264_encoder, KELVANE, H264_ENCODER, GstVideoEncoder)

struct _KelvaneH264EncoderClass {
  GstVideoEncoderClass parent_class;
};

#define KELVANE_TYPE_NV_PRESET (kelvane_nv_preset_get_type())
GType kelvane_nv_preset_get_type(void);

typedef enum {
  KELVANE_NV_PRESET_DEFAULT = 0,
  KELVANE_NV_PRESET_HP = 1,
  KELVANE_NV_PRESET_HQ = 2,
  KELVANE_NV_PRESET_LOW_LATENCY = 3,
  KELVANE_NV_PRESET_LOW_LATENCY_HQ = 4,
  KELVANE_NV_PRESET_LOW_LATENCY_HP = 5,
} KelvaneNvPreset;

#define KELVANE_TYPE_NV_RC_MODE (kelvane_nv_rc_mode_get_type())
GType kelvane_nv_rc_mode_get_type(void);

typedef enum {
  KELVANE_NV_RC_MODE_DEFAULT = 0,
  KELVANE_NV_RC_MODE_CONSTQP = 1,
  KELVANE_NV_RC_MODE_CBR = 2,
  KELVANE_NV_RC_MODE_VBR = 3,
  KELVANE_NV_RC_MODE_VBR_MINQP = 4,
  KELVANE_NV_RC_MODE_CBR_LD_HQ = 5,
  KELVANE_NV_RC_MODE_CBR_HQ = 6,
  KELVANE_NV_RC_MODE_VBR_HQ = 7,
} KelvaneNvRCMode;

// Adds the "sink" pad template: NV12 and I420 frames, with `memory_feature` first when it is not NULL.
void kelvane_h264_encoder_class_add_sink_template(GstElementClass* element_class, const char* memory_feature);

G_END_DECLS
