// Whether a voice is heard, window by window: decoded sound is kept as spans (where it sits on the stream's
// time line and how strong two test tones are in it), and the time line is cut into short windows in which each
// tone is either heard or not. A window that no span covers counts as not heard: a hole is silence too.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kelvane::testing {

// The microphone's tone (the sound server's sine source) and the tone played on the output.
inline constexpr double mic_tone_hz = 440;
inline constexpr double output_tone_hz = 1000;

struct SoundSpan {
  GstClockTime pts = 0;
  GstClockTime duration = 0;
  double mic = 0;     // amplitude of the microphone's tone, 1.0 being full scale
  double output = 0;  // amplitude of the output's tone
};

// Amplitude of the `frequency` component of `count` mono samples at `rate` (full scale 1.0).
double tone_amplitude(const float* samples, std::size_t count, double frequency, int rate);
// A span from interleaved samples (any channel count, full scale 1.0), mixed down to mono.
SoundSpan sound_span(const float* interleaved, std::size_t frames, int channels, int rate, GstClockTime pts);

struct WindowCount {
  int windows = 0;
  int mic_silent = 0;    // windows in which the microphone's tone is not heard
  int output_heard = 0;  // windows in which the output's tone is heard
  std::string silent_at;  // where the silent windows start, in ms from the first sound, for failure messages
};

inline constexpr GstClockTime sound_window = 100 * GST_MSECOND;
// One window: where it starts (from the first sound) and which tones fill at least half of it.
struct SoundWindow {
  GstClockTime from = 0;
  bool mic = false;
  bool output = false;
};
// The windows from `skip` after the first span to the end of the last.
std::vector<SoundWindow> sound_windows(const std::vector<SoundSpan>& spans, GstClockTime skip = GST_SECOND);
WindowCount count_windows(const std::vector<SoundWindow>& windows);
WindowCount count_windows(const std::vector<SoundSpan>& spans, GstClockTime skip = GST_SECOND);

// The windows cut into the phases of a run in which the output's tone plays once: those before the first
// window it is heard in, those from there to the last it is heard in, and those after, cut again at each of
// `cuts_after` (time from the end of the last heard window). The phases come from the sound itself, so a
// receiver's and a file's time lines are cut alike. Without the tone every window falls in the first phase.
std::vector<WindowCount> count_phases(const std::vector<SoundWindow>& windows,
                                      const std::vector<GstClockTime>& cuts_after = {});

// The sound track of an MP4 file, decoded; empty when it has none or cannot be read.
std::vector<SoundSpan> recorded_sound(const std::string& path);

}  // namespace kelvane::testing
