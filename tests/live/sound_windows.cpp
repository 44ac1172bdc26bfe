/*
 * Reduces decoded audio to yes-or-no answers about two test tones, one pair of answers for each
 * short window of time. Each buffer is mixed to mono and measured at both tone frequencies, which
 * gives a span; the spans are then laid over a grid of equal windows, and the windows are counted,
 * together or by phase. For a file, a pipeline decodes on its own streaming thread and fills a
 * list of spans while the caller waits on the bus. Both threads touch that list, so a mutex guards
 * it.
 */
#include "sound_windows.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "gstreamer/gst_ptr.hpp"

namespace kelvane::testing {

namespace {

// A tone counts as heard from a quarter of the sine sources' own strength on; the other tone's leakage into its
// frequency stays far below that.
constexpr double heard_amplitude = 0.05;

// What the decoding pipeline's sink hands over, span by span.
struct Collect {
  std::mutex mutex;
  // Owned by the caller, and must outlive the pipeline's streaming thread, which appends to it.
  std::vector<SoundSpan>* spans;
};

void on_decoded_sound(GstElement*, GstBuffer* buffer, GstPad* pad, gpointer data) {
  auto* collect = static_cast<Collect*>(data);
  int rate = 0, channels = 0;
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "rate", &rate);
    gst_structure_get_int(s, "channels", &channels);
    gst_caps_unref(caps);
  }
  GstMapInfo map;
  // The map comes last in the condition, so each early return leaves nothing mapped.
  if (rate <= 0 || channels <= 0 || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  // F32LE samples take four bytes: 8192 bytes of stereo are 2048 samples, or 1024 frames.
  const std::size_t frames = map.size / sizeof(float) / static_cast<std::size_t>(channels);
  SoundSpan span =
      sound_span(reinterpret_cast<const float*>(map.data), frames, channels, rate, GST_BUFFER_PTS(buffer));
  gst_buffer_unmap(buffer, &map);
  std::lock_guard<std::mutex> lock(collect->mutex);
  collect->spans->push_back(span);
}

}  // namespace

double tone_amplitude(const float* samples, std::size_t count, double frequency, int rate) {
  if (count == 0 || rate <= 0) return 0;
  // Goertzel's single-bin transform.
  const double w = 2.0 * M_PI * frequency / rate;
  const double coefficient = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double s0 = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The squared magnitude of the bin, from the last two states alone; no complex arithmetic is
  // needed.
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // A sine of amplitude A over N samples gives a magnitude of about A*N/2, hence the factor 2/N:
  // 0.2 over 4800 samples gives 480, and 2*480/4800 is 0.2 again. Rounding can push the power just
  // below zero, which the square root must not see.
  return 2.0 * std::sqrt(std::max(0.0, power)) / static_cast<double>(count);
}

SoundSpan sound_span(const float* interleaved, std::size_t frames, int channels, int rate, GstClockTime pts) {
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    mono[f] = sum / static_cast<float>(std::max(1, channels));
  }
  SoundSpan span;
  span.pts = pts;
  // Rounded down to whole nanoseconds: 1024 frames at 48000 Hz last 21333333 ns.
  span.duration = gst_util_uint64_scale_int(frames, GST_SECOND, std::max(1, rate));
  span.mic = tone_amplitude(mono.data(), frames, mic_tone_hz, rate);
  span.output = tone_amplitude(mono.data(), frames, output_tone_hz, rate);
  return span;
}

std::vector<SoundWindow> sound_windows(const std::vector<SoundSpan>& spans, GstClockTime skip) {
  std::vector<SoundWindow> windows;
  if (spans.empty()) return windows;
  // The spans may come in any order, so both ends are searched for.
  GstClockTime first = spans.front().pts, last = 0;
  for (const SoundSpan& s : spans) {
    first = std::min(first, s.pts);
    last = std::max(last, s.pts + s.duration);
  }
  // Only whole windows count. With sound from 0 to 2.35 s and a skip of 1 s, the last window
  // starts at 2.2 s, and the remaining 50 ms are dropped.
  for (GstClockTime start = first + skip; start + sound_window <= last; start += sound_window) {
    const GstClockTime end = start + sound_window;
    GstClockTime mic = 0, output = 0;
    for (const SoundSpan& s : spans) {
      const GstClockTime from = std::max(start, s.pts), to = std::min(end, s.pts + s.duration);
      if (from >= to) continue;
      if (s.mic >= heard_amplitude) mic += to - from;
      if (s.output >= heard_amplitude) output += to - from;
    }
    // Heard: the tone fills at least half of the window.
    windows.push_back({start - first, mic * 2 >= sound_window, output * 2 >= sound_window});
  }
  return windows;
}

WindowCount count_windows(const std::vector<SoundWindow>& windows) {
  WindowCount count;
  for (const SoundWindow& w : windows) {
    ++count.windows;
    if (!w.mic) {
      ++count.mic_silent;
      // The list stops growing at about 400 characters, while the counts go on.
      if (count.silent_at.size() < 400) count.silent_at += std::to_string(w.from / GST_MSECOND) + " ";
    }
    if (w.output) ++count.output_heard;
  }
  return count;
}

WindowCount count_windows(const std::vector<SoundSpan>& spans, GstClockTime skip) {
  return count_windows(sound_windows(spans, skip));
}

std::vector<WindowCount> count_phases(const std::vector<SoundWindow>& windows,
                                      const std::vector<GstClockTime>& cuts_after) {
  const auto heard = [](const SoundWindow& w) { return w.output; };
  const auto first = std::find_if(windows.begin(), windows.end(), heard);
  const auto last = std::find_if(windows.rbegin(), windows.rend(), heard);
  // Before, during and after the tone, plus one more phase for each cut.
  std::vector<std::vector<SoundWindow>> phases(3 + cuts_after.size());
  for (auto w = windows.begin(); w != windows.end(); ++w) {
    if (first == windows.end() || w < first) {
      phases[0].push_back(*w);
    } else if (w <= last.base() - 1) {
      phases[1].push_back(*w);
    } else {
      const GstClockTime since = w->from - (last->from + sound_window);
      // The cuts must ascend, as the search stops at the first one not yet reached. With a single
      // cut at 500 ms, a window 400 ms after the tone lands in phase 2 and one at 500 ms in phase
      // 3.
      std::size_t phase = 2;
      while (phase - 2 < cuts_after.size() && since >= cuts_after[phase - 2]) ++phase;
      phases[phase].push_back(*w);
    }
  }
  std::vector<WindowCount> counts;
  for (const auto& phase : phases) counts.push_back(count_windows(phase));
  return counts;
}

std::vector<SoundSpan> recorded_sound(const std::string& path) {
  std::vector<SoundSpan> spans;
  GError* error = nullptr;
  // Quotes and backslashes in the path would otherwise break the quoted string in the pipeline
  // description.
  gchar* escaped = g_strescape(path.c_str(), nullptr);
  const std::string description = std::string("filesrc location=\"") + escaped +
                                  "\" ! qtdemux ! aacparse ! avdec_aac ! audioconvert ! "
                                  "audio/x-raw,format=F32LE,layout=interleaved ! fakesink name=out signal-handoffs=true sync=false";
  g_free(escaped);
  ElementRef pipeline = ElementRef::borrow(gst_parse_launch(description.c_str(), &error));
  if (error != nullptr) {
    g_error_free(error);
    return spans;
  }
  Collect collect{{}, &spans};
  ElementRef out = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
  g_signal_connect(out.get(), "handoff", G_CALLBACK(on_decoded_sound), &collect);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline.get());
  // A file of a few seconds decodes in well under this.
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // End of stream, an error and a timeout all go on alike: whatever was decoded until then is
  // returned.
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  // Stops the streaming thread, so no handoff can reach `collect` after it goes out of scope.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  std::lock_guard<std::mutex> lock(collect.mutex);
  return spans;
}

}  // namespace kelvane::testing
