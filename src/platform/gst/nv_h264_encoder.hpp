// "nvh264enc": the H.264 encoder for system-memory frames (the live stream of the non-zero-copy sources, the recording and the clip export).
#pragma once

#include "h264_encoder.hpp"

G_BEGIN_DECLS

#define KELVANE_TYPE_NV_H264_ENCODER (kelvane_nv_h264_encoder_get_type())
G_DECLARE_FINAL_TYPE(NvH264Enc, kelvane_nv_h264_encoder, KELVANE, NV_H264_ENCODER, KelvaneH264Encoder)

G_END_DECLS
