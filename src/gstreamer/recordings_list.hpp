// The MP4 files of one folder, newest first, with their size, modification time and media duration, for the
// clip studio's list of recordings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace kelvane {

struct RecordingFile {
  std::string path;
  std::string name;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_ms = 0;
  double duration_secs = 0.0;
  bool operator==(const RecordingFile&) const = default;
};

// {"path", "name", "sizeBytes", "modifiedMs", "durationSecs"}; the duration in the shortest form that reads
// back to the same double, null when it is not finite.
nlohmann::ordered_json write_json(const RecordingFile& file);

// The folder's regular files whose extension is "mp4" in any letter case, sorted by modification time,
// newest first (files of the same time keep the folder's order). A duration that cannot be read is 0.
// Fails only when GStreamer cannot start or the folder cannot be read ("Failed to read {dir}: {reason}").
Result<std::vector<RecordingFile>> scan_recordings(const std::string& dir);

}  // namespace kelvane
