// What the recording tests stand on: a live stream of the private X screen and sound server (the live tests'
// fixture), the page's two recording commands, and a look at the branch inside the live pipeline.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "live_fixture.hpp"
#include "support/child_process.hpp"
#include "support/hidden_factories.hpp"

namespace kelvane::testing {

// Answers in failure messages as their JSON.
inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.ok ? "ok " : "err ") << answer.value.dump();
}

// The folder beside the executable, which holds watermark.png.
std::shared_ptr<RecordingAppHandle> beside_the_executable();

class RecordingTest : public LiveStreamTest {
 protected:
  void SetUp() override;

  nlohmann::json stream_arguments() const { return start_arguments(*receiver_, small_quality); }
  // Fresh picture (and sound, when asked) decodes at the receiver from now on. A recording waits for this: the
  // muxer holds the picture back until the first sound arrives, which takes a moment after going live.
  bool stream_flows(bool with_sound = true);
  Answer start_recording(const std::string& path, bool watermark,
                         std::shared_ptr<AppHandle> app = beside_the_executable());
  Answer stop_recording();
  // The stream's stop, which ends a running recording too.
  Answer stop();

  // The names of the live pipeline's "rec_" elements, in the order they were added.
  std::vector<std::string> branch_elements() const;
  // The factory of the named element of the live pipeline ("" when there is none).
  std::string factory_of(const char* name) const;
  // How many source pads the live tee has.
  int tee_pads(const char* tee) const;

  // How many frames the live stream sent, as the receiver got them, from the last successful start_recording's
  // answer to the call of the stop_recording or stop after it (to now when it ended otherwise): what a recording
  // of the live picture holds, however many a second a loaded machine gives.
  int frames_sent_while_recording() const;
  // How many pictures reached the recording's encoder since the last successful start_recording. A leaky queue
  // lies before it: an encoder that falls behind (a loaded machine) makes the queue drop pictures rather than
  // hold up the live stream, and what is dropped there never reaches the encoder.
  int frames_into_encoder() const { return encoder_input_ ? encoder_input_->load() : 0; }

  // Records for `span` from the start's answer to the stop's call; returns the time actually spent between them.
  double record_for(const std::string& path, std::chrono::milliseconds span, bool watermark = false);

  std::string file(const std::string& name) const { return folder_->file(name); }

  std::unique_ptr<TempDir> folder_;
  std::chrono::steady_clock::time_point recording_from_{};
  std::optional<std::chrono::steady_clock::time_point> recording_to_;
  std::shared_ptr<std::atomic<int>> encoder_input_;
};

// The mean colour of a rectangle of a packed RGB frame `width` pixels wide.
struct Rgb {
  double r = 0, g = 0, b = 0;
};
Rgb mean_colour(const std::vector<std::uint8_t>& frame, int width, int x0, int y0, int x1, int y1);

}  // namespace kelvane::testing
