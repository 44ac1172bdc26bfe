// The latest preview frame of the live stream: one Base64 JPEG text, empty when there is none.
#pragma once

#include <string>

#include "support/poison_mutex.hpp"

namespace kelvane {

struct PreviewFrameSlot {
  std::string jpeg_base64;
};

PoisonMutex<PreviewFrameSlot>& preview_frame_slot();

// A copy of the latest frame's text.
std::string latest_preview_frame();

}  // namespace kelvane
