// A quality preset of the live stream.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

struct StreamQuality {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;

  bool operator==(const StreamQuality&) const = default;
};

// StreamQuality { width: 1280, height: 720, fps: 30, bitrate_kbps: 3500 }
inline std::string debug_form(const StreamQuality& q) {
  return "StreamQuality { width: " + std::to_string(q.width) + ", height: " + std::to_string(q.height) +
         ", fps: " + std::to_string(q.fps) + ", bitrate_kbps: " + std::to_string(q.bitrate_kbps) + " }";
}

}  // namespace kelvane
