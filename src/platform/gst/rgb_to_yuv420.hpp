// The converter's direct path for its most common work: a captured 8-bit RGB picture (BGRx, BGRA, RGBx, RGBA)
// into 4:2:0 YUV (NV12 or I420) of the same size, the form the encoders take. The general converter goes
// through an intermediate 16-bit form and takes several milliseconds a full-HD frame on one core; this path
// works on the pixels directly in one pass and takes about one.
#pragma once

#include <gst/video/video.h>

#include <cstdint>
#include <optional>

namespace kelvane {

// The colour matrix and range of one conversion as fixed-point factors: Y from the pixel itself, U and V from
// the sum of the four pixels of a 2x2 block (one chroma sample a block, its centre).
struct Yuv420Coefficients {
  int y_r, y_g, y_b;
  int u_r, u_g, u_b;
  int v_r, v_g, v_b;
  int y_offset, chroma_offset;
  bool red_first;  // RGBx/RGBA byte order instead of BGRx/BGRA
  bool interleaved_chroma;  // NV12 (one UV plane) instead of I420 (U and V planes)
};

// The factors for converting `in` to `out`, or none where the direct path does not apply (another format or
// size, an odd size, a matrix other than BT.709, BT.601 or BT.2020).
std::optional<Yuv420Coefficients> direct_yuv420_coefficients(const GstVideoInfo* in, const GstVideoInfo* out);

// Converts the whole of `in` into `out`, frames mapped with the infos the coefficients were made for.
void convert_rgb_to_yuv420(const Yuv420Coefficients& c, const GstVideoFrame* in, GstVideoFrame* out);

}  // namespace kelvane
