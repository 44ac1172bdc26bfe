// The steps that turn a captured picture into the page's thumbnail text: resampling, JPEG, Base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// Resamples packed RGB rows to exactly `out_width` x `out_height` with a separable triangle (linear, radius 1)
// filter, widened by the scale factor when shrinking so every source pixel counts. The aspect ratio is not
// kept.
std::vector<std::uint8_t> resample_triangle(const std::vector<std::uint8_t>& rgb, int width, int height,
                                            int out_width, int out_height);

// The same from rows of 4-byte pixels (blue, green, red, unused), as the capture reads them: the same bytes
// out as packing the pixels as RGB first.
std::vector<std::uint8_t> resample_triangle_bgra(const std::uint8_t* bgra, int width, int height, int out_width,
                                                 int out_height);

// A baseline JPEG of packed RGB rows, or nothing when the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_jpeg(const std::vector<std::uint8_t>& rgb, int width, int height,
                                                     int quality);

// RFC 4648 standard alphabet, padded, no line breaks.
std::string base64(const std::vector<std::uint8_t>& bytes);

}  // namespace kelvane
