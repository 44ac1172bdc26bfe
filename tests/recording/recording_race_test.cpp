// A stream stop racing a recording start: whatever the order in which the two take the stream's state, after
// the stop no recording branch is left on the stopped pipeline, `recording` is false, a recording that did start
// was finished, and the next stream records.
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gst_test_helpers.hpp"
#include "gstreamer/recording_branch.hpp"
#include "gstreamer/stream_state.hpp"
#include "gstreamer/stream_stop.hpp"
#include "recording_files.hpp"
#include "support/child_process.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// A small live pipeline with the two tees a recording hangs onto, made the stream's own.
ElementRef install_stream() {
  GError* error = nullptr;
  GstElement* made = gst_parse_launch(
      "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=180,framerate=30/1 ! "
      "tee name=video_tee ! queue ! fakesink sync=false "
      "audiotestsrc is-live=true wave=silence ! audio/x-raw,rate=48000,channels=2 ! tee name=audio_tee ! queue ! "
      "fakesink sync=false",
      &error);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  ElementRef pipeline = ElementRef::adopt(made);
  if (!pipeline) return pipeline;
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  auto guard = stream_state().lock_or_panic();
  guard->pipeline = pipeline;
  guard->source_factory = "videotestsrc";
  return pipeline;
}

int recording_elements_in(GstElement* pipeline) {
  int found = 0;
  for (const char* name : RECORDING_ELEMENTS) {
    if (GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name)) {
      ++found;
      gst_object_unref(element);
    }
  }
  return found;
}

// The scheduler's part in the race, made to happen rather than hoped for: the stop runs at idle priority on
// the same processor as the start, so that the start, woken when the stop lets the state go, runs at once.
void share_one_processor(pthread_t thread, int cpu, int policy) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(thread, sizeof set, &set);
  sched_param parameter{};
  pthread_setschedparam(thread, policy, &parameter);
}

void release_processor(pthread_t thread, const cpu_set_t& all) {
  pthread_setaffinity_np(thread, sizeof all, &all);
  sched_param parameter{};
  pthread_setschedparam(thread, SCHED_OTHER, &parameter);
}

TEST(RecordingRace, EveryStopRacingAStartLeavesNoRecordingBehind) {
  testing::ensure_gstreamer();
  testing::TempDir folder("kelvane-recording-race");
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &all)) ++cpu;

  constexpr int pairs = 300;
  int starts_won = 0;
  for (int pair = 0; pair < pairs; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    ElementRef pipeline = install_stream();
    ASSERT_TRUE(pipeline);
    const std::string path = folder.file("race-" + std::to_string(pair) + ".mp4");
    // Mostly the stop comes first, the start right behind it; every tenth pair the other way round.
    const bool start_first = pair % 10 == 9;

    std::optional<Status> started;
    std::atomic<bool> stopped{false};
    {
      // Both calls wait for the state held here, and take it in the order in which they came.
      auto hold = stream_state().lock();
      auto start_call = [&] { started = start_recording_branch(path, std::nullopt); };
      auto stop_call = [&] {
        stop_stream_pipeline();
        stopped = true;
      };
      std::thread first(start_first ? std::function<void()>(start_call) : std::function<void()>(stop_call));
      share_one_processor(first.native_handle(), cpu, start_first ? SCHED_OTHER : SCHED_IDLE);
      std::this_thread::sleep_for(10ms);
      std::thread second(start_first ? std::function<void()>(stop_call) : std::function<void()>(start_call));
      share_one_processor(second.native_handle(), cpu, start_first ? SCHED_IDLE : SCHED_OTHER);
      std::this_thread::sleep_for(10ms);
      hold.guard.unlock();
      std::this_thread::sleep_for(20ms);
      release_processor(first.native_handle(), all);
      release_processor(second.native_handle(), all);
      first.join();
      second.join();
    }

    ASSERT_TRUE(stopped);
    ASSERT_TRUE(started.has_value());
    {
      auto guard = stream_state().lock();
      EXPECT_FALSE(guard.guard->pipeline);
      ASSERT_FALSE(guard.guard->recording) << "a recording outlived its stream";
    }
    ASSERT_EQ(recording_elements_in(pipeline.get()), 0) << "the stopped pipeline still holds a recording branch";
    if (*started) {
      ++starts_won;
      // Finished: the end-of-stream reached the muxer, which closes the file with its fragment index.
      const std::vector<testing::Mp4Box> boxes = testing::top_level_boxes(path);
      ASSERT_FALSE(boxes.empty());
      EXPECT_EQ(boxes.back().type, "mfra") << "the recording " << path << " was not finished";
    } else {
      EXPECT_EQ(started->error(), "No active pipeline");
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    std::filesystem::remove(path);
  }
  EXPECT_GT(starts_won, 0) << "no start came before its stop";

  // The next stream records.
  ElementRef pipeline = install_stream();
  ASSERT_TRUE(pipeline);
  const std::string path = folder.file("after.mp4");
  Status started = start_recording_branch(path, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(stop_recording_branch());
  stop_stream_pipeline();
  EXPECT_GE(testing::count_boxes(testing::top_level_boxes(path), "moof"), 1);
}

}  // namespace
}  // namespace kelvane
