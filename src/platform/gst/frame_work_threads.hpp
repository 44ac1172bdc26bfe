// How many threads share the work on each frame of a stream (the converter's stripes, the encoder's slices).
// Enough that a frame is done well within its time at the stream's pixel rate, and no more: every further
// thread adds a hand-over per frame, and on a busy machine one more thread that the frame must wait for.
#pragma once

#include <glib.h>

#include <algorithm>
#include <cstdint>

namespace kelvane {

// Pixels a second that one thread converts (colour and size), and that one thread encodes, with room to spare.
inline constexpr std::uint64_t converted_pixels_per_thread = 64'000'000;
inline constexpr std::uint64_t encoded_pixels_per_thread = 48'000'000;

// At least one thread, at most `most` and never more than the machine has cores. A rate of 0 (unknown) counts
// as 30 frames a second.
inline unsigned frame_work_threads(std::uint64_t pixels_per_frame, int fps_n, int fps_d,
                                   std::uint64_t pixels_per_thread, unsigned most, unsigned cores) {
  const std::uint64_t pixels_per_second =
      fps_n > 0 && fps_d > 0 ? pixels_per_frame * static_cast<std::uint64_t>(fps_n) / static_cast<std::uint64_t>(fps_d)
                             : pixels_per_frame * 30;
  const std::uint64_t wanted = (pixels_per_second + pixels_per_thread - 1) / pixels_per_thread;
  const unsigned limit = std::max(1u, std::min(most, cores));
  return static_cast<unsigned>(std::clamp<std::uint64_t>(wanted, 1, limit));
}

inline unsigned frame_work_threads(std::uint64_t pixels_per_frame, int fps_n, int fps_d,
                                   std::uint64_t pixels_per_thread, unsigned most) {
  return frame_work_threads(pixels_per_frame, fps_n, fps_d, pixels_per_thread, most, g_get_num_processors());
}

}  // namespace kelvane
