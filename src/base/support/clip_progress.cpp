#include "support/clip_progress.hpp"

namespace kelvane {

nlohmann::ordered_json write_json(const ClipExportProgress& progress) {
  nlohmann::ordered_json out;
  out["clipId"] = progress.clip_id;
  out["percent"] = static_cast<double>(progress.percent);
  return out;
}

void emit_clip_export_progress(const ClipProgressEmitter& emitter, float percent) {
  if (!emitter.app) return;
  try {
    emitter.app->emit(clip_export_progress_event, write_json(ClipExportProgress{emitter.clip_id, percent}));
  } catch (...) {
    // A page that cannot be told does not stop the export.
  }
}

}  // namespace kelvane
