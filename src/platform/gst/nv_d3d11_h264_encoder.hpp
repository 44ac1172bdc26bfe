// "nvd3d11h264enc": the H.264 encoder at the end of the zero-copy chain, taking Direct3D 11 featured NV12 or I420 frames (and plain ones).
#pragma once

#include "h264_encoder.hpp"

G_BEGIN_DECLS

#define KELVANE_TYPE_NV_D3D11_H264_ENCODER (kelvane_nv_d3d11_h264_encoder_get_type())
G_DECLARE_FINAL_TYPE(NvD3D11H264Enc, kelvane_nv_d3d11_h264_encoder, KELVANE, NV_D3D11_H264_ENCODER, KelvaneH264Encoder)

G_END_DECLS
