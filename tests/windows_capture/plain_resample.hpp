// The triangle resampling written plainly, one channel and one tap at a time, on fresh buffers: the arithmetic
// that the thumbnails must give to the bit, however the program's own resampling is arranged for speed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kelvane::testing {
namespace plain {

struct Taps {
  int first = 0;
  std::vector<float> weights;
};

inline float triangle(float distance) { return std::max(0.0f, 1.0f - std::fabs(distance)); }

// For each output position along one axis: the source positions it draws on and their normalised weights.
inline std::vector<Taps> filter_taps(int in, int out) {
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

inline std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace plain

using plain::filter_taps;
using plain::to_byte;
using plain::Taps;

inline std::vector<std::uint8_t> plain_resample_triangle(const std::vector<std::uint8_t>& rgb, int width,
                                                         int height, int out_width, int out_height) {
  const std::vector<Taps> across = filter_taps(width, out_width);
  const std::vector<Taps> down = filter_taps(height, out_height);

  // Rows first: every source row shrunk or stretched to the new width.
  std::vector<float> rows(static_cast<std::size_t>(height) * out_width * 3);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* source = rgb.data() + static_cast<std::size_t>(y) * width * 3;
    float* target = rows.data() + static_cast<std::size_t>(y) * out_width * 3;
    for (int x = 0; x < out_width; ++x) {
      const Taps& tap = across[static_cast<std::size_t>(x)];
      float red = 0, green = 0, blue = 0;
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const std::uint8_t* pixel = source + static_cast<std::size_t>(tap.first + static_cast<int>(k)) * 3;
        red += tap.weights[k] * pixel[0];
        green += tap.weights[k] * pixel[1];
        blue += tap.weights[k] * pixel[2];
      }
      target[x * 3 + 0] = red;
      target[x * 3 + 1] = green;
      target[x * 3 + 2] = blue;
    }
  }

  // Then columns.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width) * out_height * 3);
  for (int y = 0; y < out_height; ++y) {
    const Taps& tap = down[static_cast<std::size_t>(y)];
    std::uint8_t* target = out.data() + static_cast<std::size_t>(y) * out_width * 3;
    for (int x = 0; x < out_width * 3; ++x) {
      float value = 0;
      for (std::size_t k = 0; k < tap.weights.size(); ++k)
        value += tap.weights[k] * rows[(static_cast<std::size_t>(tap.first) + k) * out_width * 3 + x];
      target[x] = to_byte(value);
    }
  }
  return out;
}

}  // namespace kelvane::testing
