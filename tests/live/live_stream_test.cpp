// Whole live streams from start_stream to stop_stream, received by GStreamer's own RTP stack on loopback.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "gstreamer/preview_frame_slot.hpp"
#include "gstreamer/stream_bus_watch.hpp"
#include "gstreamer/stream_state.hpp"
#include "gstreamer/stream_stop.hpp"
#include "live_fixture.hpp"
#include "support/child_process.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::call_command;
using testing::count_of;
using testing::property_text;
using testing::ReceiverView;

// The UTF-8 bytes are spelled out, so the expected text does not depend on the encoding of the
// source file.
constexpr const char* em_dash = "\xE2\x80\x94";

class LiveStream : public testing::LiveStreamTest {};

// The rates of the statistics thread's lines after the first `skip` lines.
struct Rates {
  // Frames per second at the source, the encoder's input and its output. udp counts packets per
  // second, so it can lie well above the other three.
  double src = 0, enc_in = 0, enc = 0, udp = 0;
};
// Gathers the statistics lines from the captured error text in the order they were written, so
// back() is the newest. Text of another shape is passed over. The packet rate before udp and both
// Mbps figures must match but are not captured: a line with src=30.0fps, enc_in=30.0fps,
// enc=29.9fps and udp=120pkt/s gives {30.0, 30.0, 29.9, 120}.
std::vector<Rates> rate_lines(const std::string& err) {
  std::vector<Rates> out;
  // Compiled on the first call and kept, since a caller polls this function every 100 ms.
  static const std::regex line(
      R"(\[rate dt=[0-9.]+s\] src=([0-9.]+)fps  enc_in=([0-9.]+)fps  enc=([0-9.]+)fps  pay=[0-9]+pkt/s \([0-9.]+Mbps\)  udp=([0-9]+)pkt/s \([0-9.]+Mbps\))");
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
    out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  return out;
}

// Follows one stream from the command's answer through decoding, packet identities, frame spacing
// and statistics to the log. The receiver is cleared halfway, so the checks on packet identities
// must come before that point and the timing check after it.
TEST_F(LiveStream, ReceiverPlaysWhatStartStreamSends) {
  EXPECT_EQ(start(testing::start_arguments(*receiver_, testing::preset_720p30)).dump(),
            R"({"systemAudio":"system","mic":"off","notice":null})");

  // Decoded at the quality's size, audio as Opus 48 kHz stereo, sender reports from the fixed local ports.
  ASSERT_TRUE(receiver_->wait_until(
      [](const ReceiverView& v) {
        bool video_sr = false, audio_sr = false;
        // 200 is the RTCP packet type of a sender report. Type and port are tested on the same
        // packet, so a report from one port and other traffic from 5003 cannot pass together.
        for (const auto& r : v.video_rtcp) video_sr = video_sr || (r.first_packet_type == 200 && r.source_port == 5003);
        for (const auto& r : v.audio_rtcp) audio_sr = audio_sr || (r.first_packet_type == 200 && r.source_port == 5005);
        return v.decoded_video_frames >= 30 && v.decoded_audio_buffers >= 25 && video_sr && audio_sr;
      },
      30s))
      << "video frames " << receiver_->view().decoded_video_frames << ", audio buffers "
      << receiver_->view().decoded_audio_buffers;
  // One copy for the checks below, which then speak of the same moment while packets keep
  // arriving.
  ReceiverView view = receiver_->view();
  EXPECT_EQ(view.decoded_width, 1280);
  EXPECT_EQ(view.decoded_height, 720);
  EXPECT_EQ(view.decoded_audio_rate, 48000);
  EXPECT_EQ(view.decoded_audio_channels, 2);
  // A retransmitted video packet would carry payload type 100's counterpart 101 and SSRC 2223, so
  // this also shows that none was sent. ASSERT stops at the first wrong packet instead of
  // reporting hundreds.
  for (const auto& packet : view.video_packets) {
    ASSERT_EQ(packet.payload_type, 100);
    ASSERT_EQ(packet.ssrc, 2222u);
  }
  for (const auto& packet : view.audio_packets) {
    ASSERT_EQ(packet.payload_type, 96);
    ASSERT_EQ(packet.ssrc, 1111u);
  }
  for (const auto& rtcp : view.video_rtcp) EXPECT_EQ(rtcp.source_port, 5003);
  for (const auto& rtcp : view.audio_rtcp) EXPECT_EQ(rtcp.source_port, 5005);

  // The pictures go on decoding, and the frames are sent at the stream's rate: read from their RTP timestamps
  // (90 kHz), not from how many a loaded machine passes on in a second.
  receiver_->clear();
  ASSERT_TRUE(receiver_->wait_until([](const ReceiverView& v) { return v.decoded_video_frames >= 45; }, 30s))
      << "decoded " << receiver_->view().decoded_video_frames << " pictures";
  // Distances in ticks between successive frames. The packets of one frame share a timestamp, so
  // repeats are passed over. The subtraction is unsigned and stays right when the 32-bit timestamp
  // wraps.
  std::vector<std::uint32_t> steps;
  std::uint32_t previous = 0;
  for (const auto& packet : receiver_->view().video_packets) {
    if (packet.payload_type != 100) continue;
    // The first packet just gives the starting point; otherwise the first step would be measured
    // from 0.
    if (steps.empty() && previous == 0) previous = packet.rtp_timestamp;
    if (packet.rtp_timestamp == previous) continue;
    steps.push_back(packet.rtp_timestamp - previous);
    previous = packet.rtp_timestamp;
  }
  ASSERT_GE(steps.size(), 30u);
  // The median step, so that a few long gaps from dropped frames do not move the result. A step of
  // 3000 ticks gives 90000 / 3000 = 30 fps; the tolerance of 4 admits steps from about 2648 to
  // 3461. nth_element is enough, as a full sort is not needed for the middle value.
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  EXPECT_NEAR(90000.0 / steps[steps.size() / 2], 30, 4);

  // The statistics thread's rates sit near the frame rate; the RTP session reports once a second too.
  ASSERT_TRUE(output_->wait_for_err("[rtpsession-0/video] ", 10s));
  // Three rate lines, a second apart: the pictures above may all have come within the first two (bounded).
  std::vector<Rates> rates = rate_lines(output_->err());
  // At most 100 waits of 100 ms, about 10 s; if lines are still missing, the ASSERT below reports
  // how many came.
  for (int i = 0; i < 100 && rates.size() < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    rates = rate_lines(output_->err());
  }
  ASSERT_GE(rates.size(), 3u);
  // The newest line lies furthest from the start-up. Its bounds are wide because these rates are
  // measured in real time and fall on a loaded machine, unlike the RTP timestamps above.
  const Rates& late = rates.back();
  EXPECT_GT(late.src, 12.0);
  EXPECT_LT(late.src, 40.0);
  EXPECT_GT(late.enc_in, 12.0);
  EXPECT_GT(late.enc, 12.0);
  EXPECT_LT(late.enc, 40.0);
  EXPECT_GE(late.udp, late.enc);  // at least one packet per frame

  const std::string out = output_->out();
  EXPECT_NE(out.find("video 127.0.0.1:" + std::to_string(receiver_->video_rtp_port()) + "/" +
                     std::to_string(receiver_->video_rtcp_port()) + "  audio 127.0.0.1:" +
                     std::to_string(receiver_->audio_rtp_port()) + "/" + std::to_string(receiver_->audio_rtcp_port()) +
                     "  monitor_index=None mic_enabled=false mic_device=None mic_initially_muted=false\n"),
            std::string::npos);
  EXPECT_NE(out.find("GStreamer pipeline started successfully\n"), std::string::npos);
  EXPECT_NE(out.find("[Audio] Stream status: StreamStatus { system_audio: \"system\", mic: \"off\", notice: None }\n"),
            std::string::npos);
  EXPECT_NE(out.find("[GStreamer] Stream quality: StreamQuality { width: 1280, height: 720, fps: 30, bitrate_kbps: "
                     "3500 }\n"),
            std::string::npos);
  EXPECT_NE(out.find("Caps event at src: video/x-raw(memory:D3D11Memory)"), std::string::npos);
  EXPECT_NE(out.find("RTP Payload caps: application/x-rtp"), std::string::npos);
  // The bus watch reports the pipeline's own state changes, and those only.
  EXPECT_EQ(count_of(out, "[GStreamer] Pipeline state changed from Paused to Playing\n"), 1);
  // Null to Ready, Ready to Paused and Paused to Playing make three. State messages of the
  // elements inside the pipeline would raise the count.
  EXPECT_EQ(count_of(out, "Pipeline state changed"), 3);

  // A successful stop carries JSON null as its value.
  EXPECT_EQ(stop(), (testing::Answer{true, nullptr}));
}

// Reads the settings back from the running pipeline. A property that the element does not have
// comes back as "<no such property>", so a misspelt or renamed one fails the comparison too.
TEST_F(LiveStream, PipelineCarriesItsFixedSettingsOnTheZeroCopyPath) {
  json args = testing::start_arguments(*receiver_, testing::small_quality);
  args["monitorIndex"] = 0;
  start(args);
  ASSERT_TRUE(video_flows());

  ElementRef source = live_element("d3d11screencapturesrc");
  ASSERT_TRUE(source);
  EXPECT_EQ(property_text(source.get(), "capture-api"), "wgc");
  EXPECT_EQ(property_text(source.get(), "show-cursor"), "true");
  EXPECT_EQ(property_text(source.get(), "window-handle"), "0");
  // These elements work on frames in system memory. Finding one here would mean that the picture
  // leaves the graphics memory on its way to the encoder.
  for (const char* absent : {"videoconvert", "videoscale", "capsfilter"}) EXPECT_FALSE(live_element(absent)) << absent;
  ElementRef d3d11_caps = live_element("d3d11_capsfilter");
  ASSERT_TRUE(d3d11_caps);
  EXPECT_EQ(property_text(d3d11_caps.get(), "caps"),
            "video/x-raw(memory:D3D11Memory), format=(string)NV12, width=(int)640, height=(int)360, "
            "framerate=(fraction)30/1");
  ElementRef encoder = live_element("videoenc");
  EXPECT_EQ(testing::property_text(encoder.get(), "bitrate"), "1500");
  EXPECT_EQ(testing::property_text(encoder.get(), "vbv-buffer-size"), "600");
  // With 30 frames per second, a gop-size of 60 puts key frames two seconds apart.
  EXPECT_EQ(testing::property_text(encoder.get(), "gop-size"), "60");
  EXPECT_EQ(testing::property_text(encoder.get(), "rc-mode"), "cbr");
  EXPECT_EQ(testing::property_text(encoder.get(), "zerolatency"), "true");
  // The element is named "videoenc" whichever encoder was chosen, so the choice shows only in the
  // factory's name.
  EXPECT_EQ(std::string(GST_OBJECT_NAME(gst_element_get_factory(encoder.get()))), "nvd3d11h264enc");

  struct Setting {
    const char* element;
    const char* property;
    const char* value;
  };
  // Expected values are in property_text's form: numbers as decimal text, enumerations by nick.
  // The sinks' sync=false sends packets without waiting for the clock, and async=false keeps them
  // from holding up the pipeline's state change.
  const Setting settings[] = {
      {"rtpbin", "rtp-profile", "avpf"},     {"rtpbin", "do-retransmission", "true"},
      {"rtph264pay", "pt", "100"},           {"rtph264pay", "ssrc", "2222"},
      {"rtph264pay", "config-interval", "-1"}, {"rtph264pay", "aggregate-mode", "zero-latency"},
      {"rtph264pay", "mtu", "1400"},         {"rtpopuspay", "pt", "96"},
      {"rtpopuspay", "ssrc", "1111"},        {"opusenc", "bitrate", "128000"},
      {"opusenc", "inband-fec", "true"},     {"opusenc", "packet-loss-percentage", "5"},
      {"rtp_sink", "sync", "false"},         {"rtp_sink", "async", "false"},
      {"rtp_sink", "buffer-size", "4194304"}, {"rtcp_src", "port", "5003"},
      {"rtcp_src", "buffer-size", "1048576"}, {"rtcp_sink", "close-socket", "false"},
      {"audio_rtp_sink", "buffer-size", "262144"}, {"audio_rtcp_src", "port", "5005"},
      {"audio_rtcp_sink", "close-socket", "false"}, {"h264_capsfilter", "caps", "video/x-h264, profile=(string)high"},
      {"sys_audio_caps", "caps", "audio/x-raw, rate=(int)48000, channels=(int)2"},
      {"system_audio_src", "loopback", "true"},
  };
  for (const Setting& s : settings) {
    ElementRef element = live_element(s.element);
    // Must stop the test here, because property_text needs a real object to read from.
    ASSERT_TRUE(element) << s.element;
    EXPECT_EQ(property_text(element.get(), s.property), s.value) << s.element << " " << s.property;
  }
  // Without a microphone there is no mixer and no microphone branch.
  for (const char* absent : {"audio_mixer", "mixer_out_convert", "mic_src", "mic_valve"})
    EXPECT_FALSE(live_element(absent)) << absent;
}

TEST_F(LiveStream, NackIsAnsweredWithinTheRetransmissionWindowOnly) {
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  // Lets the stream run until the receiver holds packets older than 2 s, clearly outside the
  // one-second window, beside fresh ones.
  std::this_thread::sleep_for(2500ms);

  // A packet sent a moment ago is sent again, wrapped, when the media server asks for it.
  ReceiverView view = receiver_->view();
  const auto now = std::chrono::steady_clock::now();
  int recent = -1;
  int old = -1;
  // `old` keeps the first packet that is more than 2 s old, while `recent` is overwritten until
  // the last one younger than 300 ms. Sequence numbers have 16 bits and are not negative, so -1
  // means that none was found.
  for (const auto& packet : view.video_packets) {
    if (packet.payload_type != 100) continue;
    if (now - packet.arrival > 2s && old < 0) old = packet.sequence;
    if (now - packet.arrival < 300ms) recent = packet.sequence;
  }
  ASSERT_GE(recent, 0);
  ASSERT_GE(old, 0);
  receiver_->send_nack(static_cast<std::uint16_t>(recent));
  // Makes a condition for wait_until. A retransmission travels as payload type 101 and is
  // recognised by the original sequence number inside it. The number is captured by value, so the
  // condition stays valid after this call returns.
  auto retransmitted = [](int sequence) {
    return [sequence](const ReceiverView& v) {
      for (const auto& p : v.video_packets)
        if (p.payload_type == 101 && p.original_sequence == sequence) return true;
      return false;
    };
  };
  ASSERT_TRUE(receiver_->wait_until(retransmitted(recent), 5s)) << "no retransmission of " << recent;
  for (const auto& p : receiver_->view().video_packets) {
    if (p.payload_type == 101) {
      // Retransmissions form a stream of their own, with an SSRC next to the video's 2222.
      EXPECT_EQ(p.ssrc, 2223u);
    }
  }

  // Packets older than the one-second window are not sent again.
  receiver_->send_nack(static_cast<std::uint16_t>(old));
  // The absence can only be shown by letting the time run out, so this line takes the full 1.5 s
  // when the test passes.
  EXPECT_FALSE(receiver_->wait_until(retransmitted(old), 1500ms)) << "retransmitted " << old;
}

TEST_F(LiveStream, StopEndsSendingAndTheStreamsThreads) {
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  ASSERT_EQ(running_stream_loops(), 1);
  // Filled by hand, so that the empty preview checked below is the work of the stop and not a slot
  // that never held a picture.
  preview_frame_slot().lock().guard->jpeg_base64 = "not empty";

  EXPECT_EQ(stop(), (testing::Answer{true, nullptr}));
  EXPECT_FALSE(live_pipeline());
  EXPECT_EQ(latest_preview_frame(), "");
  // The threads may end a little after the stop has answered, so this line and the loop count are
  // waited for, not checked at once.
  EXPECT_TRUE(output_->wait_for_err("[stats] logger thread exiting\n", 5s));
  for (int i = 0; i < 100 && running_stream_loops() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running_stream_loops(), 0);
  {
    // The block gives the state lock back before the second stop further down.
    auto locked = stream_state().lock();
    EXPECT_FALSE(locked.guard->main_loop);
    EXPECT_FALSE(locked.guard->stats_stop);
    EXPECT_FALSE(locked.guard->bus_watch);
    EXPECT_EQ(locked.guard->source_factory, "d3d11screencapturesrc");  // kept after the stop
  }
  EXPECT_EQ(video_packets_during(1500ms), 0);

  // A second stop finds nothing and answers as the first.
  EXPECT_EQ(stop(), (testing::Answer{true, nullptr}));
  // Still one line in all: the second stop had no statistics thread to end.
  EXPECT_EQ(count_of(output_->err(), "[stats] logger thread exiting"), 1);
}

TEST_F(LiveStream, StopWithoutAStreamOnlyEmptiesThePreview) {
  // Stands for a picture left over from earlier. A stop has to clear it even when there is no
  // pipeline to take down.
  preview_frame_slot().lock().guard->jpeg_base64 = "stale";
  EXPECT_EQ(stop(), (testing::Answer{true, nullptr}));
  EXPECT_EQ(latest_preview_frame(), "");
  EXPECT_FALSE(live_pipeline());
}

TEST_F(LiveStream, StartWhileLiveStopsTheOldStreamFirst) {
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  // This reference keeps the old pipeline alive after it is replaced. Its state can then be read,
  // and the new pipeline cannot get the same address, which would spoil the pointer comparison.
  ElementRef first = live_pipeline();

  testing::RtpReceiver second_receiver;
  start(testing::start_arguments(second_receiver, testing::small_quality));
  EXPECT_NE(output_->err().find("[GStreamer] Pipeline already exists, stopping old one\n"), std::string::npos);
  ElementRef second = live_pipeline();
  EXPECT_NE(first.get(), second.get());
  GstState state = GST_STATE_VOID_PENDING;
  // With a timeout of 0 the call reports the present state without waiting for a change to finish.
  gst_element_get_state(first.get(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  EXPECT_TRUE(output_->wait_for_err("[stats] logger thread exiting\n", 5s));  // the old stream's thread
  // Old and new loop may overlap for a moment, so a count of 2 is given up to 5 s to drop to 1.
  for (int i = 0; i < 100 && running_stream_loops() > 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running_stream_loops(), 1);

  EXPECT_TRUE(second_receiver.wait_until([](const ReceiverView& v) { return v.decoded_video_frames >= 10; }, 20s));
  EXPECT_EQ(video_packets_during(1500ms), 0);  // nothing goes to the old target any more
}

// Entries of a /proc/self folder: the process's threads or its open descriptors.
std::size_t entries_of(const char* folder) {
  // Listing /proc/self/fd opens a descriptor of its own, which is counted too. It is there in the
  // count before and in the count after, so it does not disturb the comparison.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// What this process's descriptors are open on, one per line, for a failure message.
std::string descriptor_targets() {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may close between the listing and this read. With an error_code the entry then
    // shows an empty target; without it the call would throw while a failure message is being
    // built.
    std::error_code error;
    out += entry.path().filename().string() + " -> " + std::filesystem::read_symlink(entry.path(), error).string() + "\n";
  }
  return out;
}

// This process's threads by name, one per line, for a failure message (GStreamer names a streaming thread
// after its element and pad).
std::string thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread that ends before its name is read leaves an empty name, and so an empty line, in
    // the list.
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  // Sorted, so that the lists from before and after can be compared line by line.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += name + "\n";
  return out;
}

// Waits, bounded, for `count()` to come down to at most `limit` (`exactly`: to be `limit`); the last count.
template <typename F>
std::size_t settles_at_most(F count, std::size_t limit, std::chrono::seconds within, bool exactly = false) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // With limit 1, a count of 0 settles the plain wait at once but keeps the exact one waiting, as
  // the stream that should remain may not have its loop running yet.
  auto settled = [&](std::size_t now) { return exactly ? now == limit : now <= limit; };
  std::size_t now = static_cast<std::size_t>(count());
  // The first reading is taken before any sleep, so a count that has already settled costs no
  // wait. On a timeout the last count is returned, and the caller's check fails with the real
  // number.
  while (!settled(now) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now = static_cast<std::size_t>(count());
  }
  return now;
}

// Looks for threads, descriptors and streams left behind when starts race each other. The baseline
// is taken after a complete stream and without a receiver, and the final counts are taken under
// the same conditions.
TEST_F(LiveStream, OverlappingStartsLeaveExactlyOneStreamAndAStopEndsIt) {
  // One stream and its stop first, so that what GStreamer keeps for the whole process is in the baseline.
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  ASSERT_EQ(stop(), (testing::Answer{true, nullptr}));
  // A loop still ending here would be counted into the baseline and could hide a leaked thread
  // later.
  ASSERT_EQ(settles_at_most(running_stream_loops, 0, 10s), 0u);
  // The counts are the program's: the test's own receiver is not running while they are taken (its jitter
  // buffers keep a thread or two for every stream they have heard).
  receiver_.reset();
  // The two counts are what is compared; the two texts only explain a failure.
  const std::size_t threads_before = entries_of("/proc/self/task");
  const std::size_t descriptors_before = entries_of("/proc/self/fd");
  const std::string targets_before = descriptor_targets();
  const std::string threads_named_before = thread_names();
  receiver_ = std::make_unique<testing::RtpReceiver>();

  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  // Starts from several threads at once while a stream is live, as a remote start meets a user's.
  constexpr int threads = 3;
  // Three callers with three starts each give nine starts on top of the stream that is already
  // live.
  constexpr int starts_per_thread = 3;
  const nlohmann::json args = testing::start_arguments(*receiver_, testing::small_quality);
  // Each caller appends to the vector with its own index, so the vectors need no lock.
  std::vector<std::future<testing::Answer>> answers[threads];
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < starts_per_thread; ++i) answers[t].push_back(testing::start_call("start_stream", args));
    });
  // After the joins no caller touches `answers` any more, so it can be read here. The calls
  // themselves may still be running; their futures are awaited below.
  for (std::thread& caller : callers) caller.join();
  // Begins at 1 for the start made before the callers, so nine successes bring it to 10.
  int started = 1;
  for (auto& list : answers)
    for (auto& answer : list) {
      // A bounded wait, because get() alone would hang the whole run if overlapping starts blocked
      // each other.
      ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
      testing::Answer got = answer.get();
      EXPECT_TRUE(got.ok) << got.value.dump();
      started += got.ok ? 1 : 0;
    }

  // Every replaced stream ended its main loop; the one registered runs and sends.
  EXPECT_EQ(settles_at_most(running_stream_loops, 1, 10s, true), 1u);
  // And stays so: no replaced stream's loop is left to come back.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(running_stream_loops(), 1);
  ASSERT_TRUE(live_pipeline());
  EXPECT_TRUE(video_flows());

  EXPECT_EQ(stop(), (testing::Answer{true, nullptr}));
  EXPECT_FALSE(live_pipeline());
  EXPECT_EQ(settles_at_most(running_stream_loops, 0, 10s), 0u);
  // Each stream's statistics thread said it ended, and nothing is sent any more.
  auto stats_ended = [this] { return static_cast<std::size_t>(count_of(output_->err(), "[stats] logger thread exiting")); };
  for (int i = 0; i < 100 && stats_ended() < static_cast<std::size_t>(started + 1); ++i) std::this_thread::sleep_for(100ms);
  // The extra one is the stream that ran before the baseline. With all nine starts successful this
  // is 10 + 1 = 11 lines, so a lost or doubled statistics thread shows up.
  EXPECT_EQ(stats_ended(), static_cast<std::size_t>(started + 1));
  EXPECT_EQ(video_packets_during(1500ms), 0);
  // Taken away as it was for the baseline, so that its threads and sockets stay out of both
  // counts.
  receiver_.reset();
  // Threads and descriptors come back; the blocking pool lets its idle threads go after a while.
  EXPECT_LE(settles_at_most([] { return entries_of("/proc/self/task"); }, threads_before, 60s), threads_before)
      << "before:\n" << threads_named_before << "after:\n" << thread_names();
  EXPECT_LE(settles_at_most([] { return entries_of("/proc/self/fd"); }, descriptors_before, 20s), descriptors_before)
      << "before:\n" << targets_before << "after:\n" << descriptor_targets();
}

TEST_F(LiveStream, FailedStartLeavesNoStream) {
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  // The removal lasts for the rest of the process, so a test that needs opusenc cannot run after
  // this one in the same process. The first start has to come before it for the same reason.
  testing::remove_factory("opusenc");

  testing::Answer answer = call_command("start_stream", testing::start_arguments(*receiver_, testing::small_quality));
  // The missing element is noticed once the new start is under way. By then the old stream has
  // been stopped, so the failure leaves no pipeline at all.
  EXPECT_EQ(answer, (testing::Answer{false, "Failed to create opusenc element"}));
  EXPECT_FALSE(live_pipeline());
  // The old stream's main-loop thread ends shortly after its stop.
  for (int i = 0; i < 100 && running_stream_loops() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running_stream_loops(), 0);
  EXPECT_EQ(video_packets_during(1500ms), 0);
  const std::string out = output_->out();
  EXPECT_EQ(count_of(out, "[Audio] Stream status:"), 1);  // only the first start's
}

// These arguments fail while they are decoded, before the running stream is touched. Arguments
// that decode well and are refused later do end it, as
// AStartThatCanNeverSendIsRefusedAfterEndingTheEarlierStream shows.
TEST_F(LiveStream, BadArgumentsAreRejectedAndTheRunningStreamGoesOn) {
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  ElementRef running = live_pipeline();
  const json good = testing::start_arguments(*receiver_, testing::small_quality);

  struct Case {
    const char* name;
    json args;
    std::string rejection;
  };
  // Returns a copy of the good arguments with one key changed. A discarded value asks for the key
  // to be removed, which null could not express, because null is a value a key may hold.
  auto with = [&good](const char* key, json value) {
    json args = good;
    if (value.is_discarded()) args.erase(key);
    else args[key] = value;
    return args;
  };
  // Quality may also come as an array of four numbers, so three of them fail on the length and not
  // on the type.
  const Case cases[] = {
      {"missing host", with("videoHost", json(json::value_t::discarded)),
       "invalid args `videoHost` for command `start_stream`: command start_stream missing required key videoHost"},
      {"quality of three numbers", with("quality", json::array({640, 360, 30})),
       "invalid args `quality` for command `start_stream`: invalid length 3, expected struct StreamQuality with 4 "
       "elements"},
      {"negative port", with("audioRtpPort", -1),
       "invalid args `audioRtpPort` for command `start_stream`: invalid value: integer `-1`, expected u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_command("start_stream", c.args), (testing::Answer{false, c.rejection}));
    // The same pointer shows that the stream was not stopped and replaced by an equal one.
    // `running` holds a reference, so the address cannot have been reused.
    EXPECT_EQ(live_pipeline().get(), running.get());
  }
  EXPECT_EQ(count_of(output_->err(), "Pipeline already exists"), 0);
  // At 30 fps a second brings about 30 frames, so the limit of 5 leaves much room for a slow
  // machine.
  EXPECT_GT(video_packets_during(1s), 5);
}

TEST_F(LiveStream, AStartThatCanNeverSendIsRefusedAfterEndingTheEarlierStream) {
  const json good = testing::start_arguments(*receiver_, testing::small_quality);
  auto with = [&good](const char* key, json value) {
    json args = good;
    args[key] = value;
    return args;
  };
  struct Case {
    const char* name;
    json args;
    std::string rejection;  // the whole text, or its beginning when it ends in the resolver's own words
    bool prefix;
  };
  // The quality arrays are in the order width, height, fps, bitrate: {0, 360, 30, 1500} has no
  // width and {640, -360, 30, 1500} a negative height.
  const Case cases[] = {
      {"empty video host", with("videoHost", ""), "Invalid video host \"\": ", true},
      {"video host that is no name", with("videoHost", "not an address"), "Invalid video host \"not an address\": ", true},
      {"malformed video address", with("videoHost", "300.1.2.3"), "Invalid video host \"300.1.2.3\": ", true},
      {"video port 0", with("videoRtpPort", 0), "Invalid video RTP port 0", false},
      {"audio RTCP port 0", with("audioRtcpPort", 0), "Invalid audio RTCP port 0", false},
      {"no width", with("quality", json::array({0, 360, 30, 1500})),
       "Invalid stream quality: 0 x 360 (width and height must be positive)", false},
      {"negative height", with("quality", json::array({640, -360, 30, 1500})),
       "Invalid stream quality: 640 x -360 (width and height must be positive)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended its stream, so each case needs a new one that the refused start can
    // end.
    start(good);
    ASSERT_TRUE(live_pipeline());
    // The captured text grows over all cases, so the count is compared with its value just before
    // the call. The good start above adds nothing to it, because no pipeline exists at that point.
    const int stops_before = count_of(output_->err(), "Pipeline already exists, stopping old one");
    testing::Answer answer = call_command("start_stream", c.args);
    ASSERT_FALSE(answer.ok);
    const std::string text = answer.value.get<std::string>();
    if (c.prefix) {
      // rfind with position 0 can match at the very beginning only: it returns 0 for a text with
      // this prefix and npos otherwise.
      EXPECT_EQ(text.rfind(c.rejection, 0), 0u) << text;
      EXPECT_GT(text.size(), c.rejection.size()) << "the resolver's reason is missing";
    } else {
      EXPECT_EQ(text, c.rejection);
    }
    // As for any start while live, the earlier stream is ended for good first.
    EXPECT_EQ(count_of(output_->err(), "Pipeline already exists, stopping old one"), stops_before + 1);
    EXPECT_FALSE(live_pipeline());
  }
  for (int i = 0; i < 100 && running_stream_loops() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running_stream_loops(), 0);
}

TEST_F(LiveStream, HostNamesTheResolverTakesAreNotRefused) {
  // The system's own resolver, given names of this machine through a hosts file of this process's own (a
  // mount namespace of its own; the tests run as root).
  const std::string ascii_name = [] {
    // The literal is cut after \x9F because the "e" that follows is a hexadecimal digit and would
    // be read as part of the escape. The hosts file gets the ASCII form of the name, while the
    // stream is later given the UTF-8 form.
    gchar* ascii = g_hostname_to_ascii("gr\xC3\xBC\xC3\x9F" "e.kelvane.test");
    std::string text = ascii != nullptr ? ascii : "";
    g_free(ascii);
    return text;
  }();
  ASSERT_FALSE(ascii_name.empty());
  testing::TempDir folder;
  {
    // The block closes the file, so its contents are written out before it is mounted.
    std::ofstream hosts(folder.file("hosts"));
    hosts << "127.0.0.1 localhost\n127.0.0.1 media_server.kelvane.test\n127.0.0.1 " << ascii_name << "\n";
  }
  // The order of these three calls matters. The new mount namespace comes first, then its mounts
  // are made private, and the hosts file is covered last; otherwise the bind mount could reach the
  // machine's own /etc/hosts. unshare acts on the calling thread, and threads it starts later
  // inherit the namespace.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(folder.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  // One name has an underscore and the other has letters outside ASCII. A strict check of host
  // name syntax would refuse both, though the resolver finds them.
  for (const char* host : {"media_server.kelvane.test", "gr\xC3\xBC\xC3\x9F" "e.kelvane.test"}) {
    SCOPED_TRACE(host);
    testing::RtpReceiver receiver;
    json args = testing::start_arguments(receiver, testing::small_quality);
    args["videoHost"] = host;
    args["audioHost"] = host;
    nlohmann::ordered_json status = start(args);
    // After a failed start the value may be an error text, and looking up a key in a string would
    // throw.
    ASSERT_TRUE(status.is_object()) << status.dump();
    EXPECT_EQ(status["systemAudio"], "system") << status.dump();
    EXPECT_TRUE(receiver.wait_until(
        [](const ReceiverView& v) { return v.decoded_video_frames >= 10 && v.decoded_audio_buffers >= 10; }, 20s));
  }
}

TEST_F(LiveStream, WindowCaptureNeedsTheDirect3D11Source) {
  testing::remove_factory("d3d11screencapturesrc");
  json args = testing::start_arguments(*receiver_, testing::small_quality);
  // The number need not belong to a real window, as the start already ends at the missing source.
  args["windowHandle"] = 12345;
  EXPECT_EQ(call_command("start_stream", args),
            (testing::Answer{false, std::string("d3d11screencapturesrc unavailable ") + em_dash +
                                        " required for window capture"}));
  // The fallback sources would show something other than the chosen window, so none of them may be
  // tried.
  EXPECT_EQ(output_->out().find("not available, trying"), std::string::npos);
  EXPECT_FALSE(live_pipeline());
}

TEST_F(LiveStream, WithoutCaptureElementsTheTestPatternGoesLive) {
  for (const char* factory : {"d3d11screencapturesrc", "d3d12screencapturesrc", "dx9screencapsrc"})
    testing::remove_factory(factory);
  start(testing::start_arguments(*receiver_, testing::small_quality));
  const std::string out = output_->out();
  // The three messages are searched for as one string, which also fixes their order and rules out
  // other output between them.
  EXPECT_NE(out.find("d3d11screencapturesrc not available, trying d3d12...\n"
                     "d3d12screencapturesrc not available, trying alternative sources...\n"
                     "Using videotestsrc as fallback\n"),
            std::string::npos);
  ElementRef source = live_element("videotestsrc");
  ASSERT_TRUE(source);
  EXPECT_EQ(property_text(source.get(), "pattern"), "smpte");
  // Without the Direct3D 11 source another encoder stands behind the same element name, and the
  // frames reach it by way of videoconvert.
  EXPECT_EQ(std::string(GST_OBJECT_NAME(gst_element_get_factory(live_element("videoenc").get()))), "nvh264enc");
  EXPECT_TRUE(live_element("videoconvert"));
  EXPECT_TRUE(receiver_->wait_until([](const ReceiverView& v) { return v.decoded_video_frames >= 10; }, 20s));
  EXPECT_EQ(receiver_->view().decoded_width, 640);
}

TEST_F(LiveStream, WithoutRetransmissionTheStreamStillStarts) {
  testing::remove_factory("rtprtxsend");
  start(testing::start_arguments(*receiver_, testing::small_quality));
  EXPECT_TRUE(video_flows());
  // Unlike opusenc, this element can be missing: the start reports it once and goes on without
  // retransmission.
  EXPECT_EQ(count_of(output_->err(), "[GStreamer] Failed to build rtprtxsend: "), 1);
}

TEST_F(LiveStream, MicrophoneIsMixedInAndItsValveFollowsTheFlags) {
  testing::Answer listed = call_command("list_audio_inputs", json::object());
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  // A device is taken if its name contains desk_mic or if it is the default; the fixture makes
  // desk_mic the default source. The loop does not break, so the last match wins.
  std::string mic_id;
  for (const auto& device : listed.value)
    if (device["name"].get<std::string>().find("desk_mic") != std::string::npos ||
        device["isDefault"].get<bool>())
      mic_id = device["id"].get<std::string>();
  ASSERT_FALSE(mic_id.empty()) << listed.value.dump();

  struct Case {
    const char* name;
    json enabled;
    json muted;
    const char* drop;
  };
  // drop=true means that the valve lets no sound through. It is open just for a microphone that is
  // enabled and not muted. In the last case null leaves both arguments out, and the valve then
  // starts closed.
  const Case cases[] = {{"enabled and unmuted", true, false, "false"},
                        {"muted from the start", true, true, "true"},
                        {"not enabled", nullptr, nullptr, "true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A receiver of its own per stream: the media server's session does not outlive a stream either.
    receiver_ = std::make_unique<testing::RtpReceiver>();
    json args = testing::start_arguments(*receiver_, testing::small_quality);
    args["micDeviceId"] = mic_id;
    if (!c.enabled.is_null()) args["micEnabled"] = c.enabled;
    if (!c.muted.is_null()) args["micInitiallyMuted"] = c.muted;
    // The status says "on" in all three cases, because it tells that the microphone branch exists.
    // Whether sound passes is read from the valve.
    EXPECT_EQ(start(args).dump(), R"({"systemAudio":"system","mic":"on","notice":null})");
    ElementRef valve = live_element("mic_valve");
    ASSERT_TRUE(valve);
    EXPECT_EQ(property_text(valve.get(), "drop"), c.drop);
    EXPECT_TRUE(live_element("audio_mixer"));
    EXPECT_TRUE(live_element("mixer_out_convert"));
    // With a mixer, both branches are held to the same complete format, while the stream without a
    // microphone fixes just rate and channels. The mask 0x3 sets bits 0 and 1, front left and
    // front right.
    const std::string mix = "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, rate=(int)48000, "
                            "channels=(int)2, channel-mask=(bitmask)0x0000000000000003";
    EXPECT_EQ(property_text(live_element("sys_audio_caps").get(), "caps"), mix);
    EXPECT_EQ(property_text(live_element("mic_caps").get(), "caps"), mix);
    EXPECT_TRUE(receiver_->wait_until([](const ReceiverView& v) { return v.decoded_audio_buffers >= 25; }, 20s));
  }
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// The message keeps its own copy of the error, so the local one is freed here. The caller owns the
// returned message until gst_element_post_message takes it over.
GstMessage* error_message(GstElement* from, const char* text) {
  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
  GstMessage* message = gst_message_new_error(GST_OBJECT(from), error, "posted by the test");
  g_error_free(error);
  return message;
}

// Built like error_message but with null as debug text, which appears in the output as "Debug:
// None".
GstMessage* warning_message(GstElement* from, const char* text) {
  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
  GstMessage* message = gst_message_new_warning(GST_OBJECT(from), error, nullptr);
  g_error_free(error);
  return message;
}

// Has trouble reported on the pipeline's bus, by a real loss or by a message posted by hand, and
// judges the watch by what is written and what still runs.
class LiveBusWatch : public testing::LiveStreamTest {};

TEST_F(LiveBusWatch, LosingTheSoundServerTakesTheAudioOutAndVideoGoesOn) {
  start(testing::start_arguments(*receiver_, testing::small_quality));
  // Both media must be flowing first, so that the loss meets a working audio chain and the later
  // silence means something.
  ASSERT_TRUE(receiver_->wait_until(
      [](const testing::ReceiverView& v) { return v.decoded_audio_buffers >= 10 && v.decoded_video_frames >= 10; },
      20s));
  sound_->stop();  // the system-audio source reports the loss on the bus
  ASSERT_TRUE(output_->wait_for_err("[GStreamer] Audio chain disabled after audio source error; video continues\n",
                                    15s))
      << output_->err();
  EXPECT_NE(output_->err().find("[GStreamer ERROR] from Some(\"/GstPipeline:"), std::string::npos);
  // The list comes from the program itself, so an element added to it is checked here as well.
  for (const char* name : AUDIO_CHAIN_ELEMENTS) EXPECT_FALSE(live_element(name)) << name;
  EXPECT_GT(video_packets_during(1500ms), 10);
  // The line above cleared the receiver before it counted, so audio sent before the loss is not
  // seen here.
  EXPECT_TRUE(receiver_->view().audio_packets.empty());
  EXPECT_EQ(stop(), (testing::Answer{true, nullptr}));
}

TEST_F(LiveBusWatch, AnErrorElsewhereRemovesTheWatchAndTheStreamRunsUnwatched) {
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  ElementRef encoder = live_element("videoenc");
  // The message names the video encoder as its source, so the watch must not treat it as an audio
  // failure. The encoder itself is unharmed, which is why video can go on.
  gst_element_post_message(encoder.get(), error_message(encoder.get(), "encoder trouble"));
  ASSERT_TRUE(output_->wait_for_err("NvD3D11H264Enc:videoenc\"): encoder trouble\nDebug: Some(\"posted by the test\")\n",
                                    10s))
      << output_->err();
  gst_element_post_message(encoder.get(), warning_message(encoder.get(), "nobody hears this"));
  // The warning is a probe: a watch still in place would write it out, as
  // WarningsAreWrittenWhileTheWatchStays shows.
  EXPECT_FALSE(output_->wait_for_out("nobody hears this", 1500ms));
  EXPECT_EQ(output_->err().find("Audio chain disabled"), std::string::npos);
  EXPECT_TRUE(live_element("system_audio_src"));
  EXPECT_GT(video_packets_during(1s), 5);
  EXPECT_EQ(running_stream_loops(), 1);
}

TEST_F(LiveBusWatch, EndOfStreamRemovesTheWatchAndTheLoopRunsUntilTheStop) {
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  ElementRef pipeline = live_pipeline();
  ElementRef encoder = live_element("videoenc");
  // This is a message on the bus, not an event sent through the elements, so the stream itself
  // does not end and just the watch's reaction is tested.
  gst_element_post_message(pipeline.get(), gst_message_new_eos(GST_OBJECT(pipeline.get())));
  ASSERT_TRUE(output_->wait_for_out("[GStreamer] End of stream\n", 10s));
  gst_element_post_message(encoder.get(), warning_message(encoder.get(), "after the end"));
  EXPECT_FALSE(output_->wait_for_out("after the end", 1500ms));
  // Losing the watch does not end the main loop; the stop below does.
  EXPECT_EQ(running_stream_loops(), 1);
  EXPECT_EQ(stop(), (testing::Answer{true, nullptr}));
  for (int i = 0; i < 100 && running_stream_loops() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running_stream_loops(), 0);
}

TEST_F(LiveBusWatch, WarningsAreWrittenWhileTheWatchStays) {
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ElementRef encoder = live_element("videoenc");
  gst_element_post_message(encoder.get(), warning_message(encoder.get(), "first warning"));
  // The second warning proves that handling the first one did not remove the watch.
  gst_element_post_message(encoder.get(), warning_message(encoder.get(), "second warning"));
  // Read from the element, so the expected text need not spell out the pipeline's name.
  GCharPtr path(gst_object_get_path_string(GST_OBJECT(encoder.get())));
  EXPECT_TRUE(output_->wait_for_out(
      "[GStreamer WARNING] from Some(\"" + std::string(path.get()) + "\"): second warning\nDebug: None\n", 10s))
      << output_->out();
  // Needs no wait: the bus hands messages on in order, so the first was written before the second.
  EXPECT_NE(output_->out().find("first warning"), std::string::npos);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// A frame rate of -5 gets past the checks that refuse a bad width or height, so the start fails
// while the elements are being linked.
TEST_F(LiveStream, AChainThatCannotLinkEndsTheBuildWithTheLinkText) {
  // A negative frame rate gives caps the converter cannot produce.
  testing::Answer answer =
      testing::call_command("start_stream", testing::start_arguments(*receiver_, StreamQuality{640, 360, -5, 1500}));
  EXPECT_EQ(answer, (testing::Answer{false, "Failed to link d3d11 zero-copy chain: Failed to link elements "
                                            "'d3d11convert' and 'd3d11_capsfilter'"}));
  EXPECT_FALSE(live_pipeline());
  EXPECT_EQ(running_stream_loops(), 0);
  EXPECT_EQ(video_packets_during(1s), 0);
}

TEST_F(LiveStream, TheInvokeDriverStreamsAndStops) {
  // The program's own start-up: its setup hook points GStreamer at its plugin folder, then the page's commands.
  testing::TempDir cache("kelvane-live-cache");
  // dump() without an indent gives a single line, so the whole call is one line of the driver's
  // input.
  const std::string start_call =
      nlohmann::json{{"id", 1}, {"cmd", "start_stream"}, {"args", testing::start_arguments(*receiver_, testing::small_quality)}}.dump();
  // The subshell writes the start, leaves 6 s for streaming, writes the stop and holds the input
  // open for 2 s more, so that the stop can be answered before the input ends. The JSON stands in
  // single quotes for the shell, so an argument containing one would break the script.
  const std::string script = "(echo '" + start_call + "'; sleep 6; echo '{\"id\":2,\"cmd\":\"stop_stream\",\"args\":{}}'; "
                             "sleep 2) | " KELVANE_INVOKE_PATH " --fd 1";
  // The driver is a separate process and is handed the fixture's sound server and display here.
  // The cache folder of its own keeps GStreamer's registry cache apart from that of the user
  // running the tests.
  std::map<std::string, std::string> env = sound_->client_environment();
  env["DISPLAY"] = display_->display();
  env["XDG_CACHE_HOME"] = cache.path();
  int status = -1;
  std::string out = testing::run_and_capture({"/bin/sh", "-c", script}, &status, env);
  // The shell reports the status of the last command in the pipe, which is the driver's. Starting
  // from -1 keeps a status that was not filled in from passing as success.
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find(R"({"id":1,"ok":{"systemAudio":"system","mic":"off","notice":null}})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"id":2,"ok":null})"), std::string::npos) << out;
  testing::ReceiverView view = receiver_->view();
  // Six seconds at 30 fps could bring up to 180 frames; asking for 30 leaves time for the driver's
  // start-up.
  EXPECT_GE(view.decoded_video_frames, 30);
  EXPECT_GE(view.decoded_audio_buffers, 50);
  EXPECT_EQ(view.decoded_width, 640);
  EXPECT_EQ(view.decoded_height, 360);
}

}  // namespace
}  // namespace kelvane
