// A live stream to change: the go-live fixture (private X screen, sound server, loopback receiver) plus an X
// client of the test's own that puts coloured windows on the screen.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "live_fixture.hpp"
#include "stream_measures.hpp"
#include "test_display.hpp"

namespace kelvane::testing {

inline constexpr StreamQuality preset_1080p60{1920, 1080, 60, 8000};

// The "quality" argument as the page sends it.
inline nlohmann::json quality_json(const StreamQuality& q) {
  return nlohmann::json{{"width", q.width}, {"height", q.height}, {"fps", q.fps}, {"bitrateKbps", q.bitrate_kbps}};
}

// 0xRRGGBB, as the X server takes a window's background.
inline std::uint32_t x_pixel(Rgb colour) {
  return (static_cast<std::uint32_t>(colour.red) << 16) | (static_cast<std::uint32_t>(colour.green) << 8) |
         static_cast<std::uint32_t>(colour.blue);
}

class LiveChangesTest : public LiveStreamTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Takes the source factories out of this process's registry, so the build falls back past them.
  static void without_factories(const std::vector<const char*>& factories);

  // Waits until a decoded picture arrived at or after `from` for which `done` holds.
  bool wait_for_picture(const std::function<bool(const DecodedPicture&)>& done,
                        std::chrono::steady_clock::time_point from, std::chrono::milliseconds timeout) const;

  // The place of the monitor with this rectangle in list_monitors' answer, as the page passes it; -1 when none.
  int monitor_list_position(int x, int y, int width, int height) const;

  std::unique_ptr<TestDisplay> screen_;
};

}  // namespace kelvane::testing
