#include "windows_capture/thumbnail_image.hpp"

#include <glib.h>
#include <turbojpeg.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <memory>

#include "windows_capture/scratch_buffer.hpp"

namespace kelvane {
namespace {

struct Taps {
  int first = 0;
  std::vector<float> weights;
};

float triangle(float distance) { return std::max(0.0f, 1.0f - std::fabs(distance)); }

// For each output position along one axis: the source positions it draws on and their normalised weights.
std::vector<Taps> filter_taps(int in, int out) {
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);
  const double support = 1.0 * scale;
  std::vector<Taps> taps(static_cast<std::size_t>(out));
  for (int position = 0; position < out; ++position) {
    const double centre = (position + 0.5) * ratio;
    int left = std::clamp(static_cast<int>(std::floor(centre - support)), 0, in - 1);
    int right = std::clamp(static_cast<int>(std::ceil(centre + support)), left + 1, in);
    Taps& tap = taps[static_cast<std::size_t>(position)];
    tap.first = left;
    double sum = 0;
    for (int source = left; source < right; ++source) {
      float weight = triangle(static_cast<float>((source + 0.5 - centre) / scale));
      tap.weights.push_back(weight);
      sum += weight;
    }
    if (sum <= 0) {
      // Cannot happen for a filter of this support; keep the nearest pixel rather than divide by zero.
      std::fill(tap.weights.begin(), tap.weights.end(), 0.0f);
      tap.weights[0] = 1.0f;
      continue;
    }
    for (float& weight : tap.weights) weight = static_cast<float>(weight / sum);
  }
  return taps;
}

// The nearest byte, halves away from zero (what std::lround gives), without the library call: the weights and
// pixels are never negative, and below 2^23 a float minus its floor is exact.
std::uint8_t to_byte(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  const float whole = std::floor(value);
  return static_cast<std::uint8_t>(static_cast<int>(whole) + (value - whole >= 0.5f ? 1 : 0));
}

// Four floats that one instruction multiplies or adds: red, green, blue and an unused lane. Each lane gets
// exactly the float operations, in the same order, that one channel would get on its own, so the results are
// those of the channel-by-channel arithmetic to the bit.
using Lanes = float __attribute__((vector_size(16)));

Lanes broadcast(float value) { return Lanes{value, value, value, value}; }

// Where one pixel's bytes lie in a picture's rows.
struct PixelLayout {
  std::size_t bytes_per_pixel;
  int red, green, blue;  // byte offsets within a pixel
};

// One row of pixels as lanes of red, green and blue (the fourth lane is whatever; it is never read out).
void to_lanes(const std::uint8_t* source, PixelLayout layout, int width, Lanes* line) {
  int x = 0;
#if defined(__SSE2__)
  if (layout.bytes_per_pixel == 4 && layout.red == 2 && layout.green == 1 && layout.blue == 0) {
    // Four pixels at a time: bytes widened to 32-bit integers, converted, and turned from blue-green-red to
    // red-green-blue; the same floats as converting byte by byte.
    const __m128i zero = _mm_setzero_si128();
    for (; x + 4 <= width; x += 4) {
      const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + static_cast<std::size_t>(x) * 4));
      const __m128i low = _mm_unpacklo_epi8(four, zero);
      const __m128i high = _mm_unpackhi_epi8(four, zero);
      const __m128 pixel[4] = {_mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)),
                               _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)),
                               _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)),
                               _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero))};
      for (int i = 0; i < 4; ++i)
        line[x + i] = reinterpret_cast<Lanes>(_mm_shuffle_ps(pixel[i], pixel[i], _MM_SHUFFLE(3, 0, 1, 2)));
    }
  }
#endif
  for (; x < width; ++x) {
    const std::uint8_t* pixel = source + static_cast<std::size_t>(x) * layout.bytes_per_pixel;
    line[x] = Lanes{static_cast<float>(pixel[layout.red]), static_cast<float>(pixel[layout.green]),
                    static_cast<float>(pixel[layout.blue]), 0.0f};
  }
}

// One row shrunk or stretched along its taps. Four outputs at a time where their taps are as many: four sums
// that do not wait on each other, each still added up in its own taps' order.
Lanes tap_sum(const Lanes* line, const Taps& tap) {
  const Lanes* from = line + tap.first;
  Lanes sum = broadcast(0.0f);
  for (std::size_t k = 0; k < tap.weights.size(); ++k) sum += broadcast(tap.weights[k]) * from[k];
  return sum;
}

void shrink_row(const Lanes* line, const std::vector<Taps>& taps, Lanes* target) {
  const std::size_t count = taps.size();
  std::size_t x = 0;
  for (; x + 4 <= count; x += 4) {
    const std::size_t n = taps[x].weights.size();
    if (taps[x + 1].weights.size() != n || taps[x + 2].weights.size() != n || taps[x + 3].weights.size() != n) {
      for (std::size_t i = x; i < x + 4; ++i) target[i] = tap_sum(line, taps[i]);
      continue;
    }
    const float* w[4] = {taps[x].weights.data(), taps[x + 1].weights.data(), taps[x + 2].weights.data(),
                         taps[x + 3].weights.data()};
    const Lanes* from[4] = {line + taps[x].first, line + taps[x + 1].first, line + taps[x + 2].first,
                            line + taps[x + 3].first};
    Lanes sum[4] = {broadcast(0.0f), broadcast(0.0f), broadcast(0.0f), broadcast(0.0f)};
    for (std::size_t k = 0; k < n; ++k)
      for (int i = 0; i < 4; ++i) sum[i] += broadcast(w[i][k]) * from[i][k];
    for (int i = 0; i < 4; ++i) target[x + i] = sum[i];
  }
  for (; x < count; ++x) target[x] = tap_sum(line, taps[x]);
}

std::vector<std::uint8_t> resample_pixels(const std::uint8_t* pixels, PixelLayout layout, int width, int height,
                                          int out_width, int out_height) {
  const std::vector<Taps> across = filter_taps(width, out_width);
  const std::vector<Taps> down = filter_taps(height, out_height);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * layout.bytes_per_pixel;

  // Rows first: every source row shrunk or stretched to the new width (into this thread's buffers from its
  // last picture; every element is written below).
  thread_local std::vector<Lanes> line;
  thread_local std::vector<Lanes> rows;
  ScratchTrim<Lanes> trim_line(line);
  ScratchTrim<Lanes> trim_rows(rows);
  line.resize(static_cast<std::size_t>(width));
  rows.resize(static_cast<std::size_t>(height) * out_width);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* source = pixels + static_cast<std::size_t>(y) * row_bytes;
    to_lanes(source, layout, width, line.data());
    shrink_row(line.data(), across, rows.data() + static_cast<std::size_t>(y) * out_width);
  }

  // Then columns.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width) * out_height * 3);
  for (int y = 0; y < out_height; ++y) {
    const Taps& tap = down[static_cast<std::size_t>(y)];
    const Lanes* from = rows.data() + static_cast<std::size_t>(tap.first) * out_width;
    std::uint8_t* target = out.data() + static_cast<std::size_t>(y) * out_width * 3;
    for (int x = 0; x < out_width; ++x) {
      Lanes value = broadcast(0.0f);
      for (std::size_t k = 0; k < tap.weights.size(); ++k)
        value += broadcast(tap.weights[k]) * from[k * static_cast<std::size_t>(out_width) + x];
      target[x * 3 + 0] = to_byte(value[0]);
      target[x * 3 + 1] = to_byte(value[1]);
      target[x * 3 + 2] = to_byte(value[2]);
    }
  }
  return out;
}

struct CompressorDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

struct JpegBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

}  // namespace

std::vector<std::uint8_t> resample_triangle(const std::vector<std::uint8_t>& rgb, int width, int height,
                                            int out_width, int out_height) {
  return resample_pixels(rgb.data(), PixelLayout{3, 0, 1, 2}, width, height, out_width, out_height);
}

std::vector<std::uint8_t> resample_triangle_bgra(const std::uint8_t* bgra, int width, int height, int out_width,
                                                 int out_height) {
  return resample_pixels(bgra, PixelLayout{4, 2, 1, 0}, width, height, out_width, out_height);
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(const std::vector<std::uint8_t>& rgb, int width, int height,
                                                     int quality) {
  std::unique_ptr<void, CompressorDeleter> compressor(tjInitCompress());
  if (!compressor) return std::nullopt;
  unsigned char* written = nullptr;
  unsigned long size = 0;
  // No progressive flag: a baseline JPEG.
  int failed = tjCompress2(compressor.get(), rgb.data(), width, 0, height, TJPF_RGB, &written, &size, TJSAMP_420,
                           quality, 0);
  std::unique_ptr<unsigned char, JpegBufferDeleter> owned(written);
  if (failed != 0 || written == nullptr || size == 0) return std::nullopt;
  return std::vector<std::uint8_t>(written, written + size);
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> text(g_base64_encode(bytes.data(), bytes.size()), g_free);
  return text ? std::string(text.get()) : std::string();
}

}  // namespace kelvane
