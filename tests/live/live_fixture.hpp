// What a live-stream test stands on: a private X screen, a private sound server with an output and a
// microphone, a receiver on loopback, and the output of this process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/call_harness.hpp"
#include "gst_test_helpers.hpp"
#include "output_capture.hpp"
#include "rtp_receiver.hpp"
#include "support/display_server.hpp"
#include "support/sound_server.hpp"

namespace kelvane::testing {

inline constexpr StreamQuality small_quality{640, 360, 30, 1500};
inline constexpr StreamQuality preset_720p30{1280, 720, 30, 3500};

// The start_stream arguments aimed at `receiver`, as the page sends them.
nlohmann::json start_arguments(const RtpReceiver& receiver, const StreamQuality& quality);

class LiveStreamTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // start_stream through the command bridge; the stream's status, or the failure as a test failure.
  nlohmann::ordered_json start(const nlohmann::json& args);
  Answer stop();

  // The pipeline StreamState holds now (empty when none).
  ElementRef live_pipeline() const;
  ElementRef live_element(const char* name) const;

  // Video packets arrive (within a generous time) and keep arriving.
  bool video_flows(std::chrono::milliseconds within = std::chrono::seconds(20));
  int video_packets_during(std::chrono::milliseconds span);

  // The X screen's size; a test that needs another sets these in its constructor.
  int screen_width_ = 1280;
  int screen_height_ = 720;
  std::unique_ptr<XvfbServer> display_;
  std::unique_ptr<XvfbServer::Use> use_display_;
  std::unique_ptr<PulseServer> sound_;
  std::unique_ptr<PulseServer::Use> use_sound_;
  std::unique_ptr<RtpReceiver> receiver_;
  std::unique_ptr<OutputCapture> output_;
  int speakers_module_ = -1;
  int mic_module_ = -1;
};

}  // namespace kelvane::testing
