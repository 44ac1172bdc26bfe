#include "live_changes_fixture.hpp"

#include <sstream>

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
        for (auto it = view.pictures.rbegin(); it != view.pictures.rend() && it->arrival >= from; ++it)
          if (done(*it)) return true;
        return false;
      },
      timeout);
}

int LiveChangesTest::capture_monitor_index(const std::string& name) const {
  // " 0: left 1280/0x720/0+0+0 " or " 2: +screen ...": the index, then the name with its primary marks.
  const std::string listing = run_and_capture({"xrandr", "--display", display_->display(), "--listmonitors"});
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index, listed;
    if (!(words >> index >> listed) || index.empty() || index.back() != ':') continue;
    while (!listed.empty() && (listed.front() == '+' || listed.front() == '*')) listed.erase(0, 1);
    if (listed == name) return std::stoi(index);
  }
  return -1;
}

}  // namespace kelvane::testing
