#include "rgb_to_yuv420.hpp"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

// Fixed-point factors carry 14 fraction bits: 8-bit samples times a factor below 2^14, summed over four
// pixels, stay well inside 32 bits.
constexpr int fraction_bits = 14;
constexpr double one = 1 << fraction_bits;

// The pixel's three bytes in memory order: the factor of the first (lowest) byte, the second, the third.
struct ByteFactors {
  int low, middle, high;
};

// The rows are written so that the compiler turns each loop into vector code; the build compiles this file
// with full optimisation and a second copy for processors with AVX2, picked when the program starts.
__attribute__((target_clones("avx2", "default"))) void luma_row(const std::uint32_t* pixels, std::uint8_t* luma,
                                                                int width, ByteFactors f, int offset) {
  for (int x = 0; x < width; ++x) {
    const std::uint32_t p = pixels[x];
    const int value = (f.low * static_cast<int>(p & 0xff) + f.middle * static_cast<int>((p >> 8) & 0xff) +
                       f.high * static_cast<int>((p >> 16) & 0xff) + offset) >>
                      fraction_bits;
    luma[x] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
  }
}

// The chroma of one pair of rows: each sample from the sums of a 2x2 block's three colours, written interleaved
// (NV12's UV plane) or into I420's two planes.
struct BlockSums {
  int low, middle, high;
};

inline BlockSums block_sums(const std::uint32_t* top, const std::uint32_t* bottom, int x) {
  const std::uint32_t a = top[2 * x], b = top[2 * x + 1], c = bottom[2 * x], d = bottom[2 * x + 1];
  auto byte = [](std::uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xff); };
  return BlockSums{byte(a, 0) + byte(b, 0) + byte(c, 0) + byte(d, 0),
                   byte(a, 8) + byte(b, 8) + byte(c, 8) + byte(d, 8),
                   byte(a, 16) + byte(b, 16) + byte(c, 16) + byte(d, 16)};
}

inline std::uint8_t chroma_sample(const BlockSums& s, const ByteFactors& f, int offset) {
  const int value = (f.low * s.low + f.middle * s.middle + f.high * s.high + offset) >> (fraction_bits + 2);
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

__attribute__((target_clones("avx2", "default"))) void interleaved_chroma_row(
    const std::uint32_t* top, const std::uint32_t* bottom, std::uint8_t* uv, int blocks, ByteFactors u,
    ByteFactors v, int offset) {
  for (int x = 0; x < blocks; ++x) {
    const BlockSums s = block_sums(top, bottom, x);
    uv[2 * x] = chroma_sample(s, u, offset);
    uv[2 * x + 1] = chroma_sample(s, v, offset);
  }
}

__attribute__((target_clones("avx2", "default"))) void planar_chroma_row(const std::uint32_t* top,
                                                                         const std::uint32_t* bottom,
                                                                         std::uint8_t* u_plane,
                                                                         std::uint8_t* v_plane, int blocks,
                                                                         ByteFactors u, ByteFactors v, int offset) {
  for (int x = 0; x < blocks; ++x) {
    const BlockSums s = block_sums(top, bottom, x);
    u_plane[x] = chroma_sample(s, u, offset);
    v_plane[x] = chroma_sample(s, v, offset);
  }
}

bool is_rgb8(GstVideoFormat format) {
  return format == GST_VIDEO_FORMAT_BGRx || format == GST_VIDEO_FORMAT_BGRA || format == GST_VIDEO_FORMAT_RGBx ||
         format == GST_VIDEO_FORMAT_RGBA;
}

// Factors for red, green and blue that sum exactly to `total` (green takes the rounding), so that a grey pixel
// gives exactly its grey level and no chroma.
void exact_factors(double r, double b, double total, int& fr, int& fg, int& fb) {
  fr = static_cast<int>(std::lround(r * one));
  fb = static_cast<int>(std::lround(b * one));
  fg = static_cast<int>(std::lround(total * one)) - fr - fb;
}

}  // namespace

std::optional<Yuv420Coefficients> direct_yuv420_coefficients(const GstVideoInfo* in, const GstVideoInfo* out) {
  const GstVideoFormat from = GST_VIDEO_INFO_FORMAT(in);
  const GstVideoFormat to = GST_VIDEO_INFO_FORMAT(out);
  if (!is_rgb8(from) || (to != GST_VIDEO_FORMAT_NV12 && to != GST_VIDEO_FORMAT_I420)) return std::nullopt;
  if (GST_VIDEO_INFO_WIDTH(in) != GST_VIDEO_INFO_WIDTH(out) ||
      GST_VIDEO_INFO_HEIGHT(in) != GST_VIDEO_INFO_HEIGHT(out))
    return std::nullopt;
  if (GST_VIDEO_INFO_WIDTH(out) % 2 != 0 || GST_VIDEO_INFO_HEIGHT(out) % 2 != 0) return std::nullopt;
  if (GST_VIDEO_INFO_IS_INTERLACED(in) || GST_VIDEO_INFO_IS_INTERLACED(out)) return std::nullopt;
  // Captured pictures are full-range RGB; anything else is left to the general converter.
  if (in->colorimetry.range == GST_VIDEO_COLOR_RANGE_16_235) return std::nullopt;

  const GstVideoColorMatrix matrix = out->colorimetry.matrix;
  if (matrix != GST_VIDEO_COLOR_MATRIX_BT709 && matrix != GST_VIDEO_COLOR_MATRIX_BT601 &&
      matrix != GST_VIDEO_COLOR_MATRIX_BT2020)
    return std::nullopt;
  gdouble kr = 0, kb = 0;
  if (!gst_video_color_matrix_get_Kr_Kb(matrix, &kr, &kb)) return std::nullopt;

  gint offsets[GST_VIDEO_MAX_COMPONENTS] = {};
  gint scales[GST_VIDEO_MAX_COMPONENTS] = {};
  gst_video_color_range_offsets(out->colorimetry.range, out->finfo, offsets, scales);
  const double luma_scale = scales[0] / 255.0;
  const double chroma_scale = scales[1] / 255.0;

  Yuv420Coefficients c{};
  exact_factors(kr * luma_scale, kb * luma_scale, luma_scale, c.y_r, c.y_g, c.y_b);
  // U = (B - Y) / (2 (1 - Kb)) and V = (R - Y) / (2 (1 - Kr)), each summing to nothing over a grey pixel.
  const double u_scale = chroma_scale / (2 * (1 - kb));
  const double v_scale = chroma_scale / (2 * (1 - kr));
  exact_factors(-kr * u_scale, (1 - kb) * u_scale, 0, c.u_r, c.u_g, c.u_b);
  exact_factors((1 - kr) * v_scale, -kb * v_scale, 0, c.v_r, c.v_g, c.v_b);
  // The offsets carry half a step, so that the shift rounds to nearest.
  c.y_offset = (offsets[0] << fraction_bits) + (1 << (fraction_bits - 1));
  c.chroma_offset = (offsets[1] << (fraction_bits + 2)) + (1 << (fraction_bits + 1));
  c.red_first = from == GST_VIDEO_FORMAT_RGBx || from == GST_VIDEO_FORMAT_RGBA;
  c.interleaved_chroma = to == GST_VIDEO_FORMAT_NV12;
  return c;
}

void convert_rgb_to_yuv420(const Yuv420Coefficients& c, const GstVideoFrame* in, GstVideoFrame* out) {
  // In memory a BGRx pixel is blue, green, red; an RGBx pixel the other way round.
  const ByteFactors y = c.red_first ? ByteFactors{c.y_r, c.y_g, c.y_b} : ByteFactors{c.y_b, c.y_g, c.y_r};
  const ByteFactors u = c.red_first ? ByteFactors{c.u_r, c.u_g, c.u_b} : ByteFactors{c.u_b, c.u_g, c.u_r};
  const ByteFactors v = c.red_first ? ByteFactors{c.v_r, c.v_g, c.v_b} : ByteFactors{c.v_b, c.v_g, c.v_r};
  const int width = GST_VIDEO_FRAME_WIDTH(out);
  const int height = GST_VIDEO_FRAME_HEIGHT(out);
  const auto* source = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0));
  const int source_stride = GST_VIDEO_FRAME_PLANE_STRIDE(in, 0);
  auto* luma = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0));
  const int luma_stride = GST_VIDEO_FRAME_PLANE_STRIDE(out, 0);

  for (int row = 0; row < height; row += 2) {
    const auto* top = reinterpret_cast<const std::uint32_t*>(source + static_cast<std::ptrdiff_t>(row) * source_stride);
    const auto* bottom =
        reinterpret_cast<const std::uint32_t*>(source + static_cast<std::ptrdiff_t>(row + 1) * source_stride);
    luma_row(top, luma + static_cast<std::ptrdiff_t>(row) * luma_stride, width, y, c.y_offset);
    luma_row(bottom, luma + static_cast<std::ptrdiff_t>(row + 1) * luma_stride, width, y, c.y_offset);
    const std::ptrdiff_t chroma_row = row / 2;
    if (c.interleaved_chroma) {
      auto* uv = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 1)) +
                 chroma_row * GST_VIDEO_FRAME_PLANE_STRIDE(out, 1);
      interleaved_chroma_row(top, bottom, uv, width / 2, u, v, c.chroma_offset);
    } else {
      auto* u_plane = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 1)) +
                      chroma_row * GST_VIDEO_FRAME_PLANE_STRIDE(out, 1);
      auto* v_plane = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 2)) +
                      chroma_row * GST_VIDEO_FRAME_PLANE_STRIDE(out, 2);
      planar_chroma_row(top, bottom, u_plane, v_plane, width / 2, u, v, c.chroma_offset);
    }
  }
}

}  // namespace kelvane
