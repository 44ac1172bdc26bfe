#include "gstreamer/preview_frame_slot.hpp"

namespace kelvane {

PoisonMutex<PreviewFrameSlot>& preview_frame_slot() {
  // Never destroyed: the preview branch's streaming thread may still write while the process ends.
  static auto* slot = new PoisonMutex<PreviewFrameSlot>();
  return *slot;
}

std::string latest_preview_frame() { return preview_frame_slot().lock().guard->jpeg_base64; }

}  // namespace kelvane
