// The progress events of a clip export: the shell's application handle and the clip they are about.
#pragma once

#include <memory>
#include <string>

#include "bridge/app_handle.hpp"

namespace kelvane {

struct ClipProgressEmitter {
  std::shared_ptr<AppHandle> app;
  std::string clip_id;
};

struct ClipExportProgress {
  std::string clip_id;
  float percent = 0.0f;
};

inline constexpr const char* clip_export_progress_event = "clip-export-progress";

// {"clipId": ..., "percent": ...}; the percent is the float's exact value as a 64-bit number.
nlohmann::ordered_json write_json(const ClipExportProgress& progress);

// Emits "clip-export-progress" to every listener of the page; a failure to emit is ignored.
void emit_clip_export_progress(const ClipProgressEmitter& emitter, float percent);

}  // namespace kelvane
