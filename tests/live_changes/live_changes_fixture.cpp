/*
 * Adds an X client to the live-stream fixture and gives tests two lookups: one waits on the
 * receiver's decoded pictures, the other searches the answer of list_monitors. The base fixture is
 * set up first and torn down last, because the client is made from its display.
 */
#include "live_changes_fixture.hpp"

#include <sstream>

#include "support/call_harness.hpp"

#include "gstreamer/stream_stop.hpp"

namespace kelvane::testing {

void LiveChangesTest::SetUp() {
  LiveStreamTest::SetUp();
  screen_ = std::make_unique<TestDisplay>(display_->display());
}

void LiveChangesTest::TearDown() {
  // The stream goes first: its windows vanish with their client.
  stop_stream_pipeline();
  screen_.reset();
  LiveStreamTest::TearDown();
}

void LiveChangesTest::without_factories(const std::vector<const char*>& factories) {
  for (const char* factory : factories) remove_factory(factory);
}

bool LiveChangesTest::wait_for_picture(const std::function<bool(const DecodedPicture&)>& done,
                                       std::chrono::steady_clock::time_point from,
                                       std::chrono::milliseconds timeout) const {
  return receiver_->wait_until(
      [&](const ReceiverView& view) {
        // Walks back from the newest picture and stops at the first one older than `from`, which
        // relies on pictures being stored in order of arrival.
        for (auto it = view.pictures.rbegin(); it != view.pictures.rend() && it->arrival >= from; ++it)
          if (done(*it)) return true;
        return false;
      },
      timeout);
}

int LiveChangesTest::monitor_list_position(int x, int y, int width, int height) const {
  // The page names a monitor by its place in list_monitors' answer.
  Answer listed = call_command("list_monitors", nlohmann::json::object());
  // A refused command gives the same -1 as a monitor that is not listed.
  if (!listed.ok) return -1;
  for (std::size_t place = 0; place < listed.value.size(); ++place) {
    const auto& monitor = listed.value[place];
    if (monitor["x"] == x && monitor["y"] == y && monitor["width"] == width && monitor["height"] == height)
      return static_cast<int>(place);
  }
  return -1;
}

}  // namespace kelvane::testing
