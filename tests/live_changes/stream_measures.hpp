// What a receiver saw of a live stream, reduced to the figures the live-change tests compare: frame size and
// rate, key-frame interval and bit rate of the video, colours of the decoded pictures, level of the sound.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtp_receiver.hpp"

namespace kelvane::testing {

struct VideoFigures {
  int frames = 0;
  // 90 kHz RTP clock over the median step between two frames' timestamps: the rate the stream is sent at.
  double frames_per_second = 0;
  // Frames from one key frame to the next (the median over the span); 0 with fewer than two key frames.
  int key_frame_interval = 0;
  int key_frames = 0;
  // Payload bits of the original (not retransmitted) packets over the span's wall-clock length: what the
  // machine delivered, a figure for benchmarks.
  double kilobits_per_second = 0;
  // Payload bits of the original packets per frame, times the rate the frames are stamped for: the rate the
  // encoder holds, the same however fast or slow the frames come through.
  double kilobits_per_stream_second = 0;
};

// Figures of the video packets that arrived at or after `from`.
VideoFigures video_figures(const ReceiverView& view, std::chrono::steady_clock::time_point from);

struct Rgb {
  int red, green, blue;
};
bool near_colour(const DecodedPicture& picture, Rgb colour, int tolerance = 48);
std::string describe(const DecodedPicture& picture);

// The first decoded picture at or after `from` that shows `colour`; none when there is none.
std::optional<DecodedPicture> first_picture_of(const ReceiverView& view, Rgb colour,
                                               std::chrono::steady_clock::time_point from);

// The longest time between two consecutive decoded pictures within [from, to].
std::chrono::milliseconds longest_picture_gap(const ReceiverView& view, std::chrono::steady_clock::time_point from,
                                              std::chrono::steady_clock::time_point to);

// The median time between two consecutive decoded pictures within [from, to]: the pace the machine passes the
// stream on at, to give a time in frames. Zero with fewer than two pictures.
std::chrono::milliseconds picture_pace(const ReceiverView& view, std::chrono::steady_clock::time_point from,
                                       std::chrono::steady_clock::time_point to);

// The mean level of the decoded sound that arrived within [from, to]; -1 when none arrived.
double mean_audio_level(const ReceiverView& view, std::chrono::steady_clock::time_point from,
                        std::chrono::steady_clock::time_point to);

// The timestamps of the buffers leaving an element's source pad, noted while this lives.
class BufferStamps {
 public:
  explicit BufferStamps(GstElement* element);
  ~BufferStamps();
  BufferStamps(const BufferStamps&) = delete;

  std::vector<GstClockTime> stamps() const;
  void clear();

 private:
  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer);

  PadRef pad_;
  gulong probe_ = 0;
  mutable std::mutex mutex_;
  std::vector<GstClockTime> stamps_;
};

// The first step between consecutive stamps that is not a whole number (one or more) of `frame`, described;
// empty when every step is: frames that keep to one rate, however many of them a slow machine lets through.
std::string step_off_the_rate(const std::vector<GstClockTime>& stamps, GstClockTime frame);
// Whether some stamp follows the one before by a single `frame`.
bool has_single_step(const std::vector<GstClockTime>& stamps, GstClockTime frame);

}  // namespace kelvane::testing
