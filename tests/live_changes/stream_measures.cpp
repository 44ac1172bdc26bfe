/*
 * Reduces the packets, pictures and sound levels that a receiver recorded to single figures, and
 * notes buffer timestamps inside a running pipeline. The figure functions keep no state: each
 * walks a ReceiverView once, drops what lies outside the given time span and sums, compares or
 * takes a median. The stamp recorder is the exception: its pad probe appends under a mutex while a
 * test reads copies. Those copies then go to the two step checks, which compare neighbouring
 * stamps with the length of one frame.
 */
#include "stream_measures.hpp"

#include <algorithm>
#include <cstdlib>

namespace kelvane::testing {

namespace {

constexpr std::uint8_t video_payload_type = 100;
constexpr double rtp_video_clock = 90000.0;

// Takes its own copy because nth_element reorders the values. With an even count it returns the
// upper of the two middle values: {1, 2, 3, 4} gives index 2, so 3. An empty list gives zero,
// which callers use as "no figure".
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
    // Packets with another payload type are left out of every figure, the byte count included.
    if (packet.payload_type != video_payload_type || packet.arrival < from) continue;
    if (!first) first = packet.arrival;
    last = packet.arrival;
    bytes += packet.payload_bytes;
    // Packets of one frame share a timestamp and arrive together.
    if (frames.empty() || frames.back().timestamp != packet.rtp_timestamp) frames.push_back({packet.rtp_timestamp, false});
    // One packet that starts a key frame marks the whole frame, whichever of its packets it is.
    frames.back().key = frames.back().key || packet.starts_key_frame;
  }
  VideoFigures figures;
  figures.frames = static_cast<int>(frames.size());
  std::vector<std::uint32_t> steps;
  std::vector<int> intervals;
  int last_key = -1;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Unsigned subtraction keeps the step right when the RTP timestamp wraps: from 4294965796 to
    // 1500 is 3000.
    if (i > 0) steps.push_back(frames[i].timestamp - frames[i - 1].timestamp);
    if (!frames[i].key) continue;
    ++figures.key_frames;
    // Counted in frames, not time: key frames at indexes 0, 60 and 120 give the intervals 60 and
    // 60. The first key frame has none before it and adds nothing.
    if (last_key >= 0) intervals.push_back(static_cast<int>(i) - last_key);
    last_key = static_cast<int>(i);
  }
  const std::uint32_t step = median(steps);
  // A step of 3000 ticks gives 30 frames per second. With fewer than two frames the median is 0
  // and the rate stays 0 instead of dividing by it.
  if (step > 0) figures.frames_per_second = rtp_video_clock / step;
  figures.key_frame_interval = median(intervals);
  // For example, 250000 bytes in 60 frames stamped for 30 per second are 2000 kbit / 60 * 30 =
  // 1000, even if those frames took four seconds to arrive.
  if (!frames.empty()) figures.kilobits_per_stream_second = bytes * 8.0 / 1000.0 / frames.size() * figures.frames_per_second;
  // Needs two different arrival times; a single packet has no span to divide by, and the figure
  // stays 0.
  if (first && last && *last > *first) {
    const double seconds = std::chrono::duration<double>(*last - *first).count();
    figures.kilobits_per_second = bytes * 8.0 / 1000.0 / seconds;
  }
  return figures;
}

// Each channel is compared on its own and the limit counts as a match: with a tolerance of 48, a
// red of 200 matches 248 but not 249.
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
  // Starting at `from` and closing with `to` below counts the silence at both ends. Pictures at
  // 100 and 400 ms in a span of 0 to 1000 ms give 100, 300 and 600, so 600; no picture at all
  // gives the whole span.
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

std::chrono::milliseconds picture_pace(const ReceiverView& view, std::chrono::steady_clock::time_point from,
                                       std::chrono::steady_clock::time_point to) {
  std::vector<std::chrono::steady_clock::duration> steps;
  std::optional<std::chrono::steady_clock::time_point> previous;
  for (const DecodedPicture& picture : view.pictures) {
    if (picture.arrival < from || picture.arrival > to) continue;
    if (previous) steps.push_back(picture.arrival - *previous);
    previous = picture.arrival;
  }
  // The median ignores a single stall: steps of 33, 33 and 434 ms give 33. The cast drops
  // fractions of a millisecond.
  return std::chrono::duration_cast<std::chrono::milliseconds>(median(steps));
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

// The pad lookup returns a reference of its own, which pad_ takes over. An element without a "src"
// pad gets no probe, and the list stays empty.
BufferStamps::BufferStamps(GstElement* element) : pad_(PadRef::adopt(gst_element_get_static_pad(element, "src"))) {
  if (pad_) probe_ = gst_pad_add_probe(pad_.get(), GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
}

// The probe holds a plain pointer to this object, so it is removed before the mutex and the list
// are destroyed.
BufferStamps::~BufferStamps() {
  if (pad_ && probe_ != 0) gst_pad_remove_probe(pad_.get(), probe_);
}

std::vector<GstClockTime> BufferStamps::stamps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stamps_;
}

void BufferStamps::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  stamps_.clear();
}

// Runs on the thread that pushes the buffer, hence the lock. A buffer without a timestamp is
// passed on unrecorded, so the next step spans it.
GstPadProbeReturn BufferStamps::on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<BufferStamps*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer)) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->stamps_.push_back(GST_BUFFER_PTS(buffer));
  }
  return GST_PAD_PROBE_OK;
}

namespace {

// Timestamps are whole nanoseconds of a rate's fraction: each may be a nanosecond off.
constexpr GstClockTime stamp_rounding = 2;

}  // namespace

// Both sides are sums because the stamps are unsigned and a difference could wrap. With a frame of
// 33333333 ns, steps from 33333331 to 33333335 count as single.
bool has_single_step(const std::vector<GstClockTime>& stamps, GstClockTime frame) {
  for (std::size_t i = 1; i < stamps.size(); ++i)
    if (stamps[i] + stamp_rounding >= stamps[i - 1] + frame && stamps[i] <= stamps[i - 1] + frame + stamp_rounding)
      return true;
  return false;
}

std::string step_off_the_rate(const std::vector<GstClockTime>& stamps, GstClockTime frame) {
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    const GstClockTime step = stamps[i] > stamps[i - 1] ? stamps[i] - stamps[i - 1] : 0;
    // Rounds to the nearest whole number of frames; `frame` must not be 0. A step of 66666667 with
    // a frame of 33333333 gives 2 frames and is 1 ns off, within the 4 allowed. The allowance
    // grows with the count because the frame's own rounding is multiplied too. A repeated or
    // backward stamp gives 0 frames and is reported.
    const GstClockTime frames = (step + frame / 2) / frame;
    const GstClockTime off = step > frames * frame ? step - frames * frame : frames * frame - step;
    if (frames == 0 || off > stamp_rounding * frames)
      return "step " + std::to_string(i) + " of " + std::to_string(stamps.size() - 1) + ": " + std::to_string(step) +
             " ns after " + std::to_string(stamps[i - 1]) + " ns";
  }
  return "";
}

}  // namespace kelvane::testing
