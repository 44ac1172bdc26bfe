#include "stream_measures.hpp"

#include <algorithm>
#include <cstdlib>

namespace kelvane::testing {

namespace {

constexpr std::uint8_t video_payload_type = 100;
constexpr double rtp_video_clock = 90000.0;

template <typename T>
T median(std::vector<T> values) {
  if (values.empty()) return T{};
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace

VideoFigures video_figures(const ReceiverView& view, std::chrono::steady_clock::time_point from) {
  struct Frame {
    std::uint32_t timestamp;
    bool key;
  };
  std::vector<Frame> frames;
  std::size_t bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> first, last;
  for (const ReceivedPacket& packet : view.video_packets) {
    if (packet.payload_type != video_payload_type || packet.arrival < from) continue;
    if (!first) first = packet.arrival;
    last = packet.arrival;
    bytes += packet.payload_bytes;
    // Packets of one frame share a timestamp and arrive together.
    if (frames.empty() || frames.back().timestamp != packet.rtp_timestamp) frames.push_back({packet.rtp_timestamp, false});
    frames.back().key = frames.back().key || packet.starts_key_frame;
  }
  VideoFigures figures;
  figures.frames = static_cast<int>(frames.size());
  std::vector<std::uint32_t> steps;
  std::vector<int> intervals;
  int last_key = -1;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) steps.push_back(frames[i].timestamp - frames[i - 1].timestamp);
    if (!frames[i].key) continue;
    ++figures.key_frames;
    if (last_key >= 0) intervals.push_back(static_cast<int>(i) - last_key);
    last_key = static_cast<int>(i);
  }
  const std::uint32_t step = median(steps);
  if (step > 0) figures.frames_per_second = rtp_video_clock / step;
  figures.key_frame_interval = median(intervals);
  if (first && last && *last > *first) {
    const double seconds = std::chrono::duration<double>(*last - *first).count();
    figures.kilobits_per_second = bytes * 8.0 / 1000.0 / seconds;
  }
  return figures;
}

bool near_colour(const DecodedPicture& picture, Rgb colour, int tolerance) {
  return std::abs(picture.red - colour.red) <= tolerance && std::abs(picture.green - colour.green) <= tolerance &&
         std::abs(picture.blue - colour.blue) <= tolerance;
}

std::string describe(const DecodedPicture& picture) {
  return std::to_string(picture.width) + "x" + std::to_string(picture.height) + " rgb(" +
         std::to_string(picture.red) + "," + std::to_string(picture.green) + "," + std::to_string(picture.blue) + ")";
}

std::optional<DecodedPicture> first_picture_of(const ReceiverView& view, Rgb colour,
                                               std::chrono::steady_clock::time_point from) {
  for (const DecodedPicture& picture : view.pictures)
    if (picture.arrival >= from && near_colour(picture, colour)) return picture;
  return std::nullopt;
}

std::chrono::milliseconds longest_picture_gap(const ReceiverView& view, std::chrono::steady_clock::time_point from,
                                              std::chrono::steady_clock::time_point to) {
  std::chrono::steady_clock::time_point previous = from;
  std::chrono::steady_clock::duration longest{};
  for (const DecodedPicture& picture : view.pictures) {
    if (picture.arrival < from || picture.arrival > to) continue;
    longest = std::max(longest, picture.arrival - previous);
    previous = picture.arrival;
  }
  longest = std::max(longest, to - previous);
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

double mean_audio_level(const ReceiverView& view, std::chrono::steady_clock::time_point from,
                        std::chrono::steady_clock::time_point to) {
  double sum = 0;
  int count = 0;
  for (const AudioLevel& level : view.audio_levels) {
    if (level.arrival < from || level.arrival > to) continue;
    sum += level.rms;
    ++count;
  }
  return count > 0 ? sum / count : -1;
}

}  // namespace kelvane::testing
