// Media the export tests make and read back: source files written by ffmpeg, and ffprobe and ffmpeg as the
// independent readers of what the export wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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
  std::string x264_preset = "ultrafast";  // "veryfast" and slower give B-frames (and "counter" near-lossless)
  std::string movflags{};                 // e.g. "frag_keyframe+empty_moov" for a fragmented MP4
  std::string pixel_shape{};              // e.g. "15/16": pixels of that width to height (square when empty)
};

// Writes a video file after `spec` (MP4 with H.264 and AAC unless told otherwise); throws when ffmpeg fails.
void make_source(const std::string& path, const SourceSpec& spec);

// Rewrites the H.264 + AAC MP4 `input` as the program's recording branch writes its files: GStreamer's
// fragmented MP4 writer with 1000 ms fragments, fed with times that run on from `offset_secs`, as those of a
// recording taken from a live stream that had been running that long. Throws when GStreamer fails.
void rewrite_as_live_recording(const std::string& input, const std::string& output, double offset_secs);

// ffprobe's -show_format -show_streams answer as JSON (an empty object when ffprobe cannot read the file).
nlohmann::json probe(const std::string& path);

// The first stream of `kind` ("video", "audio") in a probe answer, if any.
std::optional<nlohmann::json> stream_of(const nlohmann::json& probed, const std::string& kind);
int count_streams(const nlohmann::json& probed, const std::string& kind);
double number(const nlohmann::json& value);

// One decoded frame at `at_secs` as 8-bit planes: "gray" (width x height bytes) or "rgb24" (3 bytes a pixel).
std::vector<std::uint8_t> decode_frame(const std::string& path, double at_secs, const std::string& pixel_format);

// How many samples the first sound track decodes to, at 48 kHz mono, of all of it or of a range in seconds;
// throws when ffmpeg cannot decode it.
std::size_t decoded_audio_samples(const std::string& path,
                                  std::optional<std::pair<double, double>> range = std::nullopt);

// The presentation times of the first picture track's frames in seconds, in order; throws when ffprobe fails.
std::vector<double> video_frame_times(const std::string& path);

// Where `row` crosses halfway between `from_level` and `to_level` within `reach` pixels of `near`, in
// continuous pixel coordinates (pixel x covers [x, x + 1)); none when it does not.
std::optional<double> crossing_near(const std::vector<std::uint8_t>& row, double near, int from_level, int to_level,
                                    int reach);

}  // namespace kelvane::testing
