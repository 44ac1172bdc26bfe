/*
 * Builds the surroundings of a live test, takes them down again, and wraps the stream commands and
 * packet counts. SetUp puts up display, sound server, receiver and output capture in that order;
 * TearDown first stops the stream and waits for its main loops, then releases them in reverse.
 * Pipeline lookups go to the program's shared stream state, so a test sees what the commands
 * really left there.
 */
#include "live_fixture.hpp"

#include <thread>

#include "gstreamer/stream_state.hpp"
#include "gstreamer/stream_stop.hpp"

namespace kelvane::testing {

nlohmann::json start_arguments(const RtpReceiver& receiver, const StreamQuality& quality) {
  return nlohmann::json{{"videoHost", "127.0.0.1"},
                        {"videoRtpPort", receiver.video_rtp_port()},
                        {"videoRtcpPort", receiver.video_rtcp_port()},
                        {"audioHost", "127.0.0.1"},
                        {"audioRtpPort", receiver.audio_rtp_port()},
                        {"audioRtcpPort", receiver.audio_rtcp_port()},
                        {"quality",
                         {{"width", quality.width},
                          {"height", quality.height},
                          {"fps", quality.fps},
                          {"bitrateKbps", quality.bitrate_kbps}}}};
}

void LiveStreamTest::SetUp() {
  ensure_gstreamer();
  display_ = std::make_unique<XvfbServer>(screen_width_, screen_height_);
  use_display_ = std::make_unique<XvfbServer::Use>(*display_);
  sound_ = std::make_unique<PulseServer>();
  speakers_module_ = sound_->add_null_sink("speakers", "Speakers");
  sound_->set_default_sink("speakers");
  mic_module_ = sound_->add_sine_source("desk_mic", 440);
  sound_->set_default_source("desk_mic");
  use_sound_ = std::make_unique<PulseServer::Use>(*sound_);
  receiver_ = std::make_unique<RtpReceiver>();
  output_ = std::make_unique<OutputCapture>();
}

void LiveStreamTest::TearDown() {
  stop_stream_pipeline();
  // The stream's threads end shortly after a stop; let them go before their servers do.
  for (int i = 0; i < 60 && running_stream_loops() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Reached after at most 60 waits of 50 ms, about 3 s, even if a loop still runs.
  output_.reset();
  receiver_.reset();
  use_sound_.reset();
  sound_.reset();
  use_display_.reset();
  display_.reset();
}

nlohmann::ordered_json LiveStreamTest::start(const nlohmann::json& args) {
  Answer answer = call_command("start_stream", args);
  // A failed expectation does not end the test: the caller goes on and gets the error value in
  // place of a status.
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  return answer.value;
}

Answer LiveStreamTest::stop() { return call_command("stop_stream", nlohmann::json::object()); }

ElementRef LiveStreamTest::live_pipeline() const {
  // The lock covers the making of the returned reference, so a concurrent start cannot swap the
  // pipeline during the read.
  auto locked = stream_state().lock();
  return locked.guard->pipeline;
}

ElementRef LiveStreamTest::live_element(const char* name) const {
  ElementRef pipeline = live_pipeline();
  if (!pipeline) return ElementRef();
  // The lookup returns a reference the caller owns, or null for an unknown name, which tests use
  // to show that an element is absent.
  return ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), name));
}

bool LiveStreamTest::video_flows(std::chrono::milliseconds within) {
  return receiver_->wait_until([](const ReceiverView& v) { return v.video_packets.size() >= 20; }, within);
}

int LiveStreamTest::video_packets_during(std::chrono::milliseconds span) {
  // What was sent before now may still wait in the receiver's socket: let it be read first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  receiver_->clear();
  std::this_thread::sleep_for(span);
  return static_cast<int>(receiver_->view().video_packets.size());
}

}  // namespace kelvane::testing
