// Media the export tests make and read back: source files written by ffmpeg, and ffprobe and ffmpeg as the
// independent readers of what the export wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvane::testing {

// The luma of band `index` of the banded test picture: neighbours differ strongly (dark and bright bands
// alternate) and no two bands within 32 of each other share a level, so a shifted window is told apart.
int band_level(int index);
inline constexpr int band_width = 40;

struct SourceSpec {
  int width = 1920;
  int height = 1080;
  double seconds = 3.0;
  int fps = 30;
  bool video = true;
  bool audio = true;
  // "bands": vertical bands of band_width pixels with the levels of band_level (lossless, static);
  // "counter": a flat picture whose luma is twice the frame number (key frame every second);
  // "pattern": ffmpeg's moving test pattern.
  std::string picture = "pattern";
  std::string pixel_format = "yuv420p";
  std::string video_codec = "libx264";  // an ffmpeg encoder; the container follows the file name
  std::string audio_codec = "aac";
};

// Writes a video file after `spec` (MP4 with H.264 and AAC unless told otherwise); throws when ffmpeg fails.
void make_source(const std::string& path, const SourceSpec& spec);

// ffprobe's -show_format -show_streams answer as JSON (an empty object when ffprobe cannot read the file).
nlohmann::json probe(const std::string& path);

// The first stream of `kind` ("video", "audio") in a probe answer, if any.
std::optional<nlohmann::json> stream_of(const nlohmann::json& probed, const std::string& kind);
int count_streams(const nlohmann::json& probed, const std::string& kind);
double number(const nlohmann::json& value);

// One decoded frame at `at_secs` as 8-bit planes: "gray" (width x height bytes) or "rgb24" (3 bytes a pixel).
std::vector<std::uint8_t> decode_frame(const std::string& path, double at_secs, const std::string& pixel_format);

// Where `row` crosses halfway between `from_level` and `to_level` within `reach` pixels of `near`, in
// continuous pixel coordinates (pixel x covers [x, x + 1)); none when it does not.
std::optional<double> crossing_near(const std::vector<std::uint8_t>& row, double near, int from_level, int to_level,
                                    int reach);

}  // namespace kelvane::testing
