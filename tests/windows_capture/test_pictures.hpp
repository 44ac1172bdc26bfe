// Reading back the thumbnails the window list makes: Base64, then JPEG, then pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const std::uint8_t* pixel = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return Rgb{pixel[0], pixel[1], pixel[2]};
  }
};

// Nothing when the text is not Base64 of a JPEG.
std::optional<Picture> decode_thumbnail(const std::string& base64_text);

// Within `tolerance` on every channel (JPEG is lossy).
bool near(Rgb a, Rgb b, int tolerance = 12);
std::string describe(Rgb colour);

}  // namespace kelvane::testing
