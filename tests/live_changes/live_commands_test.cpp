// The four command bodies without a stream: argument texts, the answers with nothing live, and
// get_preview_frame answering every call, also while the blocking pool is full and the slot's lock is broken.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "gstreamer/preview_frame_slot.hpp"
#include "gstreamer/stream_state.hpp"
#include "answer_printer.hpp"
#include "live_fixture.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::call_command;

class LiveCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensure_gstreamer(); }
  // The slot outlives each test, so its text is emptied here. Going through `guard` also works
  // after the test that leaves the lock poisoned.
  void TearDown() override { preview_frame_slot().lock().guard->jpeg_base64.clear(); }
};

// Nothing is live here, so a quality or source that got past decoding would be answered "No active
// pipeline"; the decoding error shows that the command stopped earlier. The string "1" is refused
// as a monitor index, not converted to a number.
TEST_F(LiveCommands, ArgumentsAreDecodedBeforeAnythingRuns) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"set_stream_quality", json::object(),
       "invalid args `quality` for command `set_stream_quality`: command set_stream_quality missing required key quality"},
      {"set_stream_quality", json{{"quality", {{"width", 1920}, {"height", 1080}, {"fps", 60}}}},
       "invalid args `quality` for command `set_stream_quality`: missing field `bitrateKbps`"},
      {"switch_source", json{{"windowHandle", -1}},
       "invalid args `windowHandle` for command `switch_source`: invalid value: integer `-1`, expected u64"},
      {"switch_source", json{{"monitorIndex", "1"}},
       "invalid args `monitorIndex` for command `switch_source`: invalid type: string \"1\", expected u32"},
      {"set_mic_muted", json::object(),
       "invalid args `muted` for command `set_mic_muted`: command set_mic_muted missing required key muted"},
      {"set_mic_muted", json{{"muted", "yes"}},
       "invalid args `muted` for command `set_mic_muted`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call_command(c.command, c.args), (Answer{false, c.error})) << c.command << " " << c.args.dump();
}

TEST_F(LiveCommands, WithNothingLive) {
  // No frame yet is a success with an empty text, not an error.
  EXPECT_EQ(call_command("get_preview_frame", json::object()), (Answer{true, ""}));
  EXPECT_EQ(call_command("set_mic_muted", json{{"muted", true}}), (Answer{true, nullptr}));
  EXPECT_EQ(call_command("set_mic_muted", json{{"muted", false}}), (Answer{true, nullptr}));
  EXPECT_EQ(call_command("set_stream_quality",
                         json{{"quality", {{"width", 1920}, {"height", 1080}, {"fps", 60}, {"bitrateKbps", 8000}}}}),
            (Answer{false, "No active pipeline"}));
  // Neither key: two nones, handed on; with nothing live the switch refuses.
  EXPECT_EQ(call_command("switch_source", json::object()), (Answer{false, "No active pipeline"}));
  // Explicit nulls are answered the same way as absent keys.
  EXPECT_EQ(call_command("switch_source", json{{"windowHandle", nullptr}, {"monitorIndex", nullptr}}),
            (Answer{false, "No active pipeline"}));
}

TEST_F(LiveCommands, PreviewFrameIsAnsweredWhileEveryBlockingThreadWaits) {
  // A recognisable text, so the answers below can only have come from the slot.
  preview_frame_slot().lock().guard->jpeg_base64 = "/9j/4AAQ";
  // Every set_mic_muted work waits for the stream's lock, which this test holds: the pool fills up and queues.
  std::vector<std::future<Answer>> waiting;
  // Held in an optional so it can be released before the end of the test. It is declared after
  // `waiting`, so a failed ASSERT also releases the lock before those futures are destroyed.
  std::optional<PoisonMutex<StreamState>::Guard> held(stream_state().lock_or_panic());
  // Eight calls more than the pool has threads, so some stay queued even when each thread is
  // blocked.
  for (std::size_t i = 0; i < BlockingPool::max_threads + 8; ++i)
    waiting.push_back(testing::start_call("set_mic_muted", json{{"muted", true}}));
  // Gives the calls time to occupy the threads and run into the held lock.
  std::this_thread::sleep_for(500ms);

  std::vector<std::future<Answer>> previews;
  for (int i = 0; i < 20; ++i) previews.push_back(testing::start_call("get_preview_frame", json::object()));
  for (auto& preview : previews) {
    ASSERT_EQ(preview.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(preview.get(), (Answer{true, "/9j/4AAQ"}));
  }
  // A wait of zero only polls: the last mute call is still unanswered, so the previews were
  // answered while the pool was blocked.
  EXPECT_EQ(waiting.back().wait_for(0s), std::future_status::timeout);

  // The mute calls can finish only once this lock is free, so it goes before they are waited for.
  held.reset();
  for (auto& call : waiting) {
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(call.get(), (Answer{true, nullptr}));
  }
}

TEST_F(LiveCommands, PreviewFrameIsAnsweredWhenTheSlotsLockIsBroken) {
  try {
    auto locked = preview_frame_slot().lock();
    locked.guard->jpeg_base64 = "/9j/half";
    // Unwinding destroys `locked` while the exception is in flight, which is what marks the lock
    // as poisoned.
    throw std::runtime_error("a writer failed while holding the slot");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(preview_frame_slot().is_poisoned());
  // The command serves the text the failed writer left behind instead of reporting an error.
  EXPECT_EQ(call_command("get_preview_frame", json::object()), (Answer{true, "/9j/half"}));
}

}  // namespace
}  // namespace kelvane
