// Recording while live: the page's start_recording and stop_recording on a running stream, the files read back
// by ffprobe and ffmpeg, and the live stream going on around the recording.
#include <algorithm>
#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "export_media.hpp"
#include "gstreamer/clip_export.hpp"
#include "gstreamer/recording_branch.hpp"
#include "gstreamer/recordings_list.hpp"
#include "gstreamer/stream_bus_watch.hpp"
#include "gstreamer/stream_state.hpp"
#include "gstreamer/stream_stop.hpp"
#include "support/panic.hpp"
#include "recording_files.hpp"
#include "recording_fixture.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::count_of;

constexpr int recording_width = 1920;
constexpr int recording_height = 1080;
constexpr int live_fps = testing::small_quality.fps;

// The program's own "[Recording]" lines in a text, without the other diagnostics around them.
std::string recording_lines(const std::string& text) {
  std::string lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 11, "[Recording]") == 0) lines += text.substr(at, end - at);
    at = end;
  }
  return lines;
}

const Answer done{true, nullptr};
Answer failed(const std::string& text) { return Answer{false, text}; }

class Recording : public testing::RecordingTest {};

// What every recording file must be: H.264 at 1920 x 1080 in 4:2:0 (never High 4:4:4), AAC when the stream has
// sound, in a fragmented MP4 that lasts as long as the recording ran (within a second).
// `sent` is how many frames the live stream sent meanwhile, `encoded` how many of them reached the encoder.
void expect_recording_file(const std::string& path, double seconds, bool audio, int sent, int encoded) {
  SCOPED_TRACE(path);
  const nlohmann::json probed = testing::probe(path);
  ASSERT_TRUE(probed.contains("format")) << "ffprobe cannot read " << path;
  EXPECT_EQ(testing::count_streams(probed, "video"), 1);
  auto video = testing::stream_of(probed, "video");
  ASSERT_TRUE(video);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], recording_width);
  EXPECT_EQ((*video)["height"], recording_height);
  // 4:2:0 in the range the picture came in: a screen is converted to limited range, while the test pattern that
  // stands in for a failed capture is full range and the stream now says so ("yuvj420p").
  const std::string pixels = video->value("pix_fmt", "");
  EXPECT_TRUE(pixels == "yuv420p" || pixels == "yuvj420p") << pixels;
  EXPECT_EQ(video->value("profile", "").find("4:4:4"), std::string::npos) << video->value("profile", "");
  EXPECT_EQ(testing::count_streams(probed, "audio"), audio ? 1 : 0);
  if (audio) {
    auto sound = testing::stream_of(probed, "audio");
    ASSERT_TRUE(sound);
    EXPECT_EQ((*sound)["codec_name"], "aac");
  }
  EXPECT_NEAR(testing::number(probed["format"]["duration"]), seconds, 1.0);
  // The picture lasts to the stop: the stop waits for the recording's end to reach the file, so what an
  // encoder behind the live picture still held is in it too. Every frame the encoder was given is in the file
  // (but those the encoder drops as older than the start), and the picture has no hole: how many of the live
  // frames the queue before the encoder drops while a loaded machine's encoder is behind is the machine's.
  const double span = testing::video_packet_span(path);
  EXPECT_GT(span, seconds - 1.0);
  const int packets = testing::video_packet_count(path);
  EXPECT_GE(packets, static_cast<int>(encoded * 0.95) - 3)
      << encoded << " frames reached the encoder; " << sent << " frames sent in " << seconds << " s";
  const std::vector<double> times = testing::video_frame_times(path);
  double longest_step = 0;
  for (std::size_t i = 1; i < times.size(); ++i) longest_step = std::max(longest_step, times[i] - times[i - 1]);
  EXPECT_LT(longest_step, 1.0) << times.size() << " frames";

  const std::vector<testing::Mp4Box> boxes = testing::top_level_boxes(path);
  ASSERT_GE(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].type, "ftyp");
  EXPECT_EQ(boxes[1].type, "moov");
  // A fragment a second: moof/mdat pairs after the header.
  EXPECT_GE(testing::count_boxes(boxes, "moof"), static_cast<int>(seconds) - 1);
  EXPECT_EQ(testing::count_boxes(boxes, "moof"), testing::count_boxes(boxes, "mdat"));
  for (const auto& box : boxes) EXPECT_TRUE(box.whole) << box.type;
}

TEST(RecordingWithoutStream, BothCommandsAnswerNoActivePipeline) {
  testing::ensure_gstreamer();
  testing::TempDir folder("kelvane-recording");
  EXPECT_EQ(testing::call_command("start_recording", nlohmann::json{{"path", folder.file("a.mp4")}, {"watermark", false}}),
            failed("No active pipeline"));
  EXPECT_EQ(testing::call_command("stop_recording", nlohmann::json::object()), failed("No active pipeline"));
  EXPECT_FALSE(std::filesystem::exists(folder.file("a.mp4")));
}

// A holder that failed inside StreamState leaves it poisoned: both commands then answer the join text, and a
// stream stop still goes through although its recording stop cannot. Run in a process of its own, since the
// poison stays for the process's life.
TEST(RecordingWithoutStream, APoisonedStreamStateFailsTheCommandsButNotTheStreamStop) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        testing::ensure_gstreamer();
        try {
          auto guard = stream_state().lock_or_panic();
          guard->recording = true;
          throw Panic("holder failed");
        } catch (const Panic&) {
        }
        const std::string join_text =
            "panicked with message \"called `Result::unwrap()` on an `Err` value: PoisonError { .. }\"";
        bool ok = true;
        for (const char* command : {"start_recording", "stop_recording"}) {
          Answer answer =
              testing::call_command(command, nlohmann::json{{"path", "/tmp/never.mp4"}, {"watermark", false}});
          const std::string text = answer.value.is_string() ? answer.value.get<std::string>() : "";
          ok = ok && !answer.ok && text.rfind("Failed to join task: task ", 0) == 0 &&
               text.find(join_text) != std::string::npos;
        }
        stop_stream_pipeline();
        std::fflush(stdout);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Recording, RecordsTheLiveStreamTwiceWhileItGoesOn) {
  start(stream_arguments());
  ASSERT_TRUE(stream_flows());
  const int video_pads = tee_pads("video_tee");
  const int audio_pads = tee_pads("audio_tee");
  const int packets_before = video_packets_during(2s);

  const std::string first = file("first.mp4");
  ASSERT_EQ(start_recording(first, false), done);
  const auto from = std::chrono::steady_clock::now();
  EXPECT_EQ(branch_elements(),
            (std::vector<std::string>{"rec_queue", "rec_download", "rec_videoconvert", "rec_videoscale",
                                      "rec_scale_caps", "rec_videoconvert2", "rec_enc", "rec_h264parse", "rec_mux",
                                      "rec_filesink", "rec_aqueue", "rec_audioconvert", "rec_audioresample",
                                      "rec_aacenc", "rec_aacparse"}));
  EXPECT_EQ(tee_pads("video_tee"), video_pads + 1);
  EXPECT_EQ(tee_pads("audio_tee"), audio_pads + 1);
  EXPECT_EQ(start_recording(file("other.mp4"), false), failed("Already recording"));
  EXPECT_FALSE(std::filesystem::exists(file("other.mp4")));

  // The live stream keeps its pace while the recording runs beside it (a wide band: the machine is shared).
  const int packets_while = video_packets_during(3s);
  EXPECT_GT(packets_while, packets_before / 2 * 3 / 2) << packets_before << " packets in 2 s before";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  ASSERT_EQ(stop_recording(), done);
  EXPECT_TRUE(branch_elements().empty());
  EXPECT_EQ(tee_pads("video_tee"), video_pads);
  EXPECT_EQ(tee_pads("audio_tee"), audio_pads);
  EXPECT_EQ(stop_recording(), failed("Not recording"));
  expect_recording_file(first, seconds, true, frames_sent_while_recording(), frames_into_encoder());
  EXPECT_TRUE(stream_flows());

  // The same names again on the same stream.
  const std::string second = file("second.mp4");
  const double again = record_for(second, 2500ms);
  expect_recording_file(second, again, true, frames_sent_while_recording(), frames_into_encoder());
  EXPECT_TRUE(branch_elements().empty());

  const std::string out = output_->out();
  EXPECT_EQ(count_of(out, "[Recording] Started recording to " + first + " (watermark=false, audio=true)\n"), 1) << out;
  EXPECT_EQ(count_of(out, "[Recording] Started recording to " + second + " (watermark=false, audio=true)\n"), 1);
  EXPECT_EQ(count_of(out, "[Recording] Stopped recording\n"), 2);
  EXPECT_EQ(output_->err().find("[Recording]"), std::string::npos) << output_->err();
}

// The length GStreamer's discoverer gives a file, in seconds (0 when it gives none).
double announced_length(const std::string& path) {
  GError* raw_error = nullptr;
  GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, &raw_error);
  g_clear_error(&raw_error);
  if (discoverer == nullptr) return 0.0;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, &raw_error);
  g_clear_error(&raw_error);
  g_free(uri);
  const GstClockTime duration = info != nullptr ? gst_discoverer_info_get_duration(info) : GST_CLOCK_TIME_NONE;
  if (info != nullptr) g_object_unref(info);
  g_object_unref(discoverer);
  return GST_CLOCK_TIME_IS_VALID(duration) ? static_cast<double>(duration) / GST_SECOND : 0.0;
}

// A recording taken once the stream has been live for a while (its writer counts its movie header and its
// random-access table from the stream's start): the Clip Studio lists it with its own length, and a clip cut
// from it has a picture and a sound track that both decode and last as long as the clip.
TEST_F(Recording, AClipOfARecordingHasBothTracksAndTheListGivesTheRecordingsOwnLength) {
  start(stream_arguments());
  ASSERT_TRUE(stream_flows());
  std::this_thread::sleep_for(3s);
  const std::string recording = file("recording.mp4");
  const double seconds = record_for(recording, 4500ms);

  auto listed = scan_recordings(folder_->path());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const double listed_length = listed->front().duration_secs;
  EXPECT_NEAR(listed_length, testing::number(testing::probe(recording)["format"]["duration"]), 1.5 / live_fps);
  EXPECT_LT(listed_length, seconds + 1.0);
  // A player (GStreamer's, as the Clip Studio's) takes the length the movie header announces: the recording's
  // own, not the live stream's.
  EXPECT_NEAR(announced_length(recording), listed_length, 0.25);

  const std::string clip = file("clips/clip.mp4");
  const double start = 1.0;
  const double end = 3.0;
  auto app = std::make_shared<testing::RecordingAppHandle>();
  const Status exported = run_clip_export(recording, clip, start, end, 0.5f, std::nullopt,
                                          ClipProgressEmitter{app, "clip"});
  ASSERT_TRUE(exported) << exported.error();
  const nlohmann::json probed = testing::probe(clip);
  ASSERT_TRUE(probed.contains("format")) << "ffprobe cannot read the clip";
  auto video = testing::stream_of(probed, "video");
  ASSERT_TRUE(video) << probed.dump();
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], 1080);
  EXPECT_EQ((*video)["height"], 1920);
  // The live picture and sound have gaps when the machine is busy, so the clip is held to what the recording
  // itself holds in the range: its frames there (the one showing at the start included) and its sound there.
  const std::vector<double> recorded = testing::video_frame_times(recording);
  const auto in_range = std::count_if(recorded.begin(), recorded.end(),
                                      [&](double t) { return t > start + 0.001 && t < end - 0.001; });
  ASSERT_GT(in_range, 10) << "the recording holds too little picture to tell";
  const auto clip_frames = static_cast<std::ptrdiff_t>(testing::video_frame_times(clip).size());
  EXPECT_GE(clip_frames, in_range);
  EXPECT_LE(clip_frames, in_range + 2);
  auto audio = testing::stream_of(probed, "audio");
  ASSERT_TRUE(audio) << probed.dump();
  EXPECT_EQ((*audio)["codec_name"], "aac");
  const double recorded_sound = static_cast<double>(testing::decoded_audio_samples(recording, {{start, end}})) / 48000.0;
  ASSERT_GT(recorded_sound, 1.0) << "the recording holds too little sound to tell";
  const double clip_sound = static_cast<double>(testing::decoded_audio_samples(clip)) / 48000.0;
  EXPECT_NEAR(clip_sound, recorded_sound, 0.05);
}

TEST_F(Recording, AFailedStartTakesItsElementsOutAndALaterStartWorks) {
  start(stream_arguments());
  ASSERT_TRUE(stream_flows());
  const int video_pads = tee_pads("video_tee");
  const std::string nowhere = file("no-such-folder/clip.mp4");
  EXPECT_EQ(start_recording(nowhere, false), failed("Failed to sync state for rec_filesink"));
  EXPECT_FALSE(std::filesystem::exists(file("no-such-folder")));
  EXPECT_TRUE(branch_elements().empty());
  EXPECT_EQ(tee_pads("video_tee"), video_pads);
  EXPECT_FALSE(stream_state().lock().guard->recording);
  EXPECT_EQ(stop_recording(), failed("Not recording"));
  EXPECT_TRUE(stream_flows());

  const std::string later = file("later.mp4");
  const double seconds = record_for(later, 2500ms);
  expect_recording_file(later, seconds, true, frames_sent_while_recording(), frames_into_encoder());
}

TEST_F(Recording, StoppingTheStreamWhileRecordingFinishesTheFile) {
  start(stream_arguments());
  ASSERT_TRUE(stream_flows());
  const std::string path = file("cut-short.mp4");
  ASSERT_EQ(start_recording(path, false), done);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  EXPECT_EQ(stop(), done);
  EXPECT_FALSE(live_pipeline());
  EXPECT_FALSE(stream_state().lock().guard->recording);
  EXPECT_EQ(count_of(output_->out(), "[Recording] Stopped recording\n"), 1);
  expect_recording_file(path, seconds, true, frames_sent_while_recording(), frames_into_encoder());
  // The end-of-stream reached the muxer: the file ends with its fragment index.
  std::vector<testing::Mp4Box> boxes = testing::top_level_boxes(path);
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().type, "mfra");
}

// The share of a rectangle's pixels that are whitish and clearly lighter than the rectangle's mean: the
// watermark's strokes over a grey picture.
double whitish_share(const std::vector<std::uint8_t>& frame, int x0, int y0, int x1, int y1) {
  const testing::Rgb mean = testing::mean_colour(frame, recording_width, x0, y0, x1, y1);
  const double mean_level = (mean.r + mean.g + mean.b) / 3;
  double lighter = 0, count = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * recording_width + static_cast<std::size_t>(x)) * 3;
      const int r = frame[at], g = frame[at + 1], b = frame[at + 2];
      const bool grey = std::max({r, g, b}) - std::min({r, g, b}) < 40;
      if (grey && (r + g + b) / 3.0 > mean_level + 50) ++lighter;
      ++count;
    }
  return lighter / count;
}

// The watermark image (360 x 96: the emblem and the address in white) sits 24 pixels in from the bottom-right
// corner; the X screen's own background is grey once scaled.
bool shows_watermark(const std::string& path) {
  // A second in, or halfway through a picture shorter than two (a live picture that came slowly).
  const double at = std::min(1.0, testing::video_packet_span(path) / 2);
  const std::vector<std::uint8_t> frame = testing::decode_frame(path, at, "rgb24");
  EXPECT_EQ(frame.size(), static_cast<std::size_t>(recording_width * recording_height * 3));
  if (frame.size() != static_cast<std::size_t>(recording_width * recording_height * 3)) return false;
  const testing::Rgb elsewhere = testing::mean_colour(frame, recording_width, 40, 40, 280, 120);
  EXPECT_LT(std::abs(elsewhere.r - elsewhere.g), 16.0) << "the screen is grey";
  return whitish_share(frame, recording_width - 24 - 340, recording_height - 24 - 86, recording_width - 34,
                       recording_height - 34) > 0.04;
}

TEST_F(Recording, TheWatermarkLiesInTheBottomRightCornerWhenAskedForAndFound) {
  start(stream_arguments());
  ASSERT_TRUE(stream_flows());
  testing::TempDir empty_resources("kelvane-no-resources");
  struct Case {
    const char* name;
    bool watermark;
    std::shared_ptr<AppHandle> app;
    std::string err_line;  // what the start says on standard error, if anything
    bool overlay;
  };
  const std::string missing = empty_resources.file("watermark.png");
  const Case cases[] = {
      {"asked and found", true, testing::beside_the_executable(), "", true},
      {"not asked", false, testing::beside_the_executable(), "", false},
      {"asked, not in the resource folder", true, std::make_shared<testing::RecordingAppHandle>(empty_resources.path()),
       "[Recording] watermark.png not found at " + missing + "; recording without watermark\n", false},
      {"asked, no resource folder", true, std::make_shared<testing::RecordingAppHandle>(),
       "[Recording] resource_dir() failed (no resource directory in this test); recording without watermark\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(std::string(c.name) + ".mp4");
    const std::size_t err_from = output_->err().size();
    ASSERT_EQ(start_recording(path, c.watermark, c.app), done);
    EXPECT_EQ(factory_of("rec_overlay"), c.overlay ? "gdkpixbufoverlay" : "");
    if (c.overlay) {
      ElementRef overlay = live_element("rec_overlay");
      EXPECT_EQ(testing::property_text(overlay.get(), "location"), KELVANE_TEST_RESOURCE_DIR "/watermark.png");
      EXPECT_EQ(testing::property_text(overlay.get(), "offset-x"), "-24");
      EXPECT_EQ(testing::property_text(overlay.get(), "offset-y"), "-24");
      EXPECT_EQ(testing::property_text(overlay.get(), "alpha"), "0.90000000000000002");
    }
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(stop_recording(), done);
    EXPECT_EQ(recording_lines(output_->err().substr(err_from)), c.err_line);
    EXPECT_EQ(shows_watermark(path), c.overlay);
    EXPECT_NE(output_->out().find("[Recording] Started recording to " + path + " (watermark=" +
                                  (c.overlay ? "true" : "false") + ", audio=true)\n"),
              std::string::npos);
  }

  // A watermark file that went away between the lookup and the branch's build.
  const std::size_t err_from = output_->err().size();
  ASSERT_TRUE(start_recording_branch(file("gone.mp4"), std::filesystem::path(missing)));
  EXPECT_EQ(factory_of("rec_overlay"), "");
  ASSERT_TRUE(stop_recording_branch());
  EXPECT_EQ(recording_lines(output_->err().substr(err_from)),
            "[Recording] watermark file missing, recording without overlay\n");
  EXPECT_NE(output_->out().find("[Recording] Started recording to " + file("gone.mp4") + " (watermark=false"),
            std::string::npos);
}

TEST_F(Recording, AStreamWithoutSoundRecordsVideoOnly) {
  // No sound server and no silent substitute: the stream starts with its audio disabled, and no audio tee.
  sound_->stop();
  testing::HiddenFactories no_silence({"audiotestsrc"});
  start(stream_arguments());
  ASSERT_TRUE(stream_flows(false));
  ASSERT_FALSE(live_element("audio_tee"));
  const std::string path = file("silent.mp4");
  ASSERT_EQ(start_recording(path, false), done);
  EXPECT_EQ(branch_elements(),
            (std::vector<std::string>{"rec_queue", "rec_download", "rec_videoconvert", "rec_videoscale",
                                      "rec_scale_caps", "rec_videoconvert2", "rec_enc", "rec_h264parse", "rec_mux",
                                      "rec_filesink"}));
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  ASSERT_EQ(stop_recording(), done);
  EXPECT_TRUE(branch_elements().empty());
  expect_recording_file(path, seconds, false, frames_sent_while_recording(), frames_into_encoder());
  EXPECT_NE(output_->err().find("[Recording] audio_tee absent (audio disabled); recording video-only\n"),
            std::string::npos);
  EXPECT_NE(output_->out().find("[Recording] Started recording to " + path + " (watermark=false, audio=false)\n"),
            std::string::npos);
}

TEST_F(Recording, TheLiveAudioTakenOutDuringARecordingEndsItsSoundButNotItsPicture) {
  start(stream_arguments());
  ASSERT_TRUE(stream_flows());
  const std::string path = file("audio-lost.mp4");
  ASSERT_EQ(start_recording(path, false), done);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  // What the bus watch does after an audio source error: the audio chain, its tee included, goes.
  ASSERT_TRUE(disable_audio_chain(live_pipeline().get()));
  ASSERT_FALSE(live_element("audio_tee"));
  const double sound_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  std::this_thread::sleep_for(2s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  ASSERT_EQ(stop_recording(), done);
  EXPECT_TRUE(branch_elements().empty());

  const nlohmann::json probed = testing::probe(path);
  auto video = testing::stream_of(probed, "video");
  auto sound = testing::stream_of(probed, "audio");
  ASSERT_TRUE(video && sound);
  EXPECT_NEAR(testing::number((*sound)["duration"]), sound_seconds, 1.0);
  // The picture goes on to the stop, with no more than the usual few frames missing.
  EXPECT_NEAR(testing::video_packet_span(path), seconds, 1.0);
  const int encoded = frames_into_encoder();
  EXPECT_GE(testing::video_packet_count(path), static_cast<int>(encoded * 0.95) - 3)
      << encoded << " frames reached the encoder";
  EXPECT_TRUE(stream_flows(false));
}

// A slow recording encoder leaves the picture behind the sound: the muxer then holds the sound back until the
// audio queue is full and the sound's streaming thread waits in it. The stop must still end both tracks and
// return (the picture's end is what lets the muxer take the waiting sound).
TEST_F(Recording, AStopWhileThePictureLagsBehindTheSoundReturns) {
  start(stream_arguments());
  ASSERT_TRUE(stream_flows());
  const std::string path = file("lagging.mp4");
  ASSERT_EQ(start_recording(path, false), done);
  ElementRef encoder = live_element("rec_enc");
  ASSERT_TRUE(encoder);
  PadRef encoder_sink = PadRef::adopt(gst_element_get_static_pad(encoder.get(), "sink"));
  // Pictures stop reaching the encoder (events still pass), as with an encoder far behind.
  gulong probe = gst_pad_add_probe(
      encoder_sink.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
  ElementRef audio_queue = live_element("rec_aqueue");
  ASSERT_TRUE(audio_queue);
  // Until the audio queue is full: its streaming thread then waits inside it.
  bool full = false;
  for (int wait = 0; wait < 100 && !full; ++wait) {
    std::this_thread::sleep_for(100ms);
    guint buffers = 0, limit = 0;
    guint64 time = 0, time_limit = 0;
    g_object_get(audio_queue.get(), "current-level-buffers", &buffers, "max-size-buffers", &limit, "current-level-time",
                 &time, "max-size-time", &time_limit, nullptr);
    full = (limit != 0 && buffers >= limit) || (time_limit != 0 && time >= time_limit);
  }
  ASSERT_TRUE(full) << "the audio queue never filled";

  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> stopped = answer->get_future();
  std::thread([this, answer] { answer->set_value(stop_recording()); }).detach();
  if (stopped.wait_for(30s) != std::future_status::ready) {
    // The stop holds the stream's lock for good: nothing after this could run, so the test ends here.
    std::fprintf(stderr, "stop_recording did not return within 30 s\n");
    std::_Exit(1);
  }
  gst_pad_remove_probe(encoder_sink.get(), probe);
  EXPECT_EQ(stopped.get(), done);
  EXPECT_TRUE(branch_elements().empty());
  EXPECT_TRUE(stream_flows());
}

// Holds the buffers that reach a pad while it is closed (each wait bounded): a recording encoder far behind the
// live picture, on any machine. It is closed only once the recording runs: holding at the branch's start would
// hold up the live capture too, whose new negotiation then waits for the branch's queue to empty.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool closed = false;

  void set_closed(bool value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = value;
    }
    opened_cv.notify_all();
  }
  static GstPadProbeReturn hold(GstPad*, GstPadProbeInfo*, gpointer data) {
    Gate& gate = **static_cast<std::shared_ptr<Gate>*>(data);
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.opened_cv.wait_for(lock, 60s, [&gate] { return !gate.closed; });
    return GST_PAD_PROBE_OK;
  }
};

// Opens the gate when the scope ends, on every way out of it.
struct GateOpener {
  std::shared_ptr<Gate> gate;
  ~GateOpener() { gate->set_closed(false); }
};

GstPadProbeReturn drop_end_of_stream(GstPad*, GstPadProbeInfo* info, gpointer) {
  return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// The stop finishes the file: it waits for the recording's end to reach the file, so that what was captured
// before the stop is in it however far the encoder is behind; an end that never arrives holds it only so long.
TEST_F(Recording, TheStopWaitsForTheRecordingsEndToReachTheFile) {
  const std::string gave_up = "[Recording] the end of the recording did not reach the file within 15 s; it ends at "
                              "its last whole fragment\n";
  struct Case {
    const char* name;
    bool hold_the_encoder;  // else the picture's end is lost before the encoder
  };
  const Case cases[] = {{"the encoder is held from well before the stop to well after it", true},
                        {"the picture's end never reaches the muxer", false}};
  start(stream_arguments());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stream_flows());
    const std::string path = file(std::string(c.name) + ".mp4");
    const std::size_t err_from = output_->err().size();
    ASSERT_EQ(start_recording(path, false), done);
    const auto from = std::chrono::steady_clock::now();
    ElementRef encoder = live_element("rec_enc");
    ASSERT_TRUE(encoder);
    PadRef encoder_sink = PadRef::adopt(gst_element_get_static_pad(encoder.get(), "sink"));
    auto gate = std::make_shared<Gate>();
    if (c.hold_the_encoder) {
      gst_pad_add_probe(encoder_sink.get(), GST_PAD_PROBE_TYPE_BUFFER, Gate::hold, new std::shared_ptr<Gate>(gate),
                        [](gpointer data) { delete static_cast<std::shared_ptr<Gate>*>(data); });
    } else {
      gst_pad_add_probe(encoder_sink.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, drop_end_of_stream, nullptr, nullptr);
    }
    GateOpener opener{gate};
    // A second and a half of picture into the encoder (bounded); then, with the gate, the encoder falls behind
    // the live picture by a second and a half more.
    for (int i = 0; i < 600 && frames_into_encoder() < live_fps * 3 / 2; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GE(frames_into_encoder(), live_fps * 3 / 2);
    if (c.hold_the_encoder) {
      gate->set_closed(true);
      std::this_thread::sleep_for(1500ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();

    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> stopped = answer->get_future();
    std::thread([this, answer] { answer->set_value(stop_recording()); }).detach();
    // Longer than a stop that gave the branch a fixed second would wait.
    std::this_thread::sleep_for(2s);
    gate->set_closed(false);
    if (stopped.wait_for(60s) != std::future_status::ready) {
      // The stop holds the stream's lock for good: nothing after this could run, so the test ends here.
      std::fprintf(stderr, "stop_recording did not return within 60 s\n");
      std::_Exit(1);
    }
    EXPECT_EQ(stopped.get(), done);
    EXPECT_TRUE(branch_elements().empty());
    EXPECT_EQ(count_of(output_->err().substr(err_from), gave_up), c.hold_the_encoder ? 0 : 1) << output_->err();

    const double span = testing::video_packet_span(path);
    const std::vector<testing::Mp4Box> boxes = testing::top_level_boxes(path);
    ASSERT_FALSE(boxes.empty());
    for (const auto& box : boxes) EXPECT_TRUE(box.whole) << box.type;
    if (c.hold_the_encoder) {
      // The picture goes on to the stop (what the branch's queue kept while the encoder was held: its newest
      // pictures, from just before the stop), and the muxer finished the file with its fragment index.
      EXPECT_GT(span, seconds - 0.5) << "recorded " << seconds << " s";
      EXPECT_EQ(boxes.back().type, "mfra");
      EXPECT_NEAR(testing::number(testing::probe(path)["format"]["duration"]), seconds, 1.0);
    } else {
      // Readable up to its last whole fragment.
      EXPECT_TRUE(testing::probe(path).contains("format"));
      EXPECT_GE(testing::count_boxes(boxes, "moof"), 1);
      EXPECT_NE(boxes.back().type, "mfra");
    }
    EXPECT_TRUE(stream_flows());
  }
}

// A small file system of its own for the recording, mounted for the object's life (the tests run as root).
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=3m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// A disk that fills while recording ends the recording, never the live stream: picture and sound go on, and
// the next stop_recording says what became of the recording.
TEST_F(Recording, AFullDiskEndsTheRecordingButNotTheLiveStream) {
  SmallDisk disk(file("small-disk"));
  ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs (the tests run as root)";
  start(stream_arguments());
  ASSERT_TRUE(stream_flows());
  const std::string path = file("small-disk/full.mp4");
  ASSERT_EQ(start_recording(path, false), done);
  // 20 Mbit/s fill 3 MiB within a few seconds.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until && output_->err().find("No space left") == std::string::npos &&
         output_->err().find("[Recording] Recording failed") == std::string::npos)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);

  // The live picture and sound keep coming well after the disk has filled.
  EXPECT_TRUE(stream_flows()) << output_->err();
  EXPECT_TRUE(stream_flows()) << output_->err();
  ASSERT_TRUE(live_pipeline());

  const int stopped_lines = count_of(output_->out(), "[Recording] Stopped recording");
  Answer stopped = stop_recording();
  ASSERT_FALSE(stopped.ok) << "the stop answered success for a recording that could not be written";
  EXPECT_EQ(count_of(output_->out(), "[Recording] Stopped recording"), stopped_lines) << "a failed recording said it stopped well";
  EXPECT_EQ(stopped.value.get<std::string>().rfind("Recording failed in rec_filesink: ", 0), 0u) << stopped.value;
  EXPECT_NE(stopped.value.get<std::string>().find("No space left"), std::string::npos) << stopped.value;
  EXPECT_NE(output_->err().find("[Recording] " + stopped.value.get<std::string>() + "\n"), std::string::npos)
      << output_->err();
  EXPECT_TRUE(branch_elements().empty());
  EXPECT_FALSE(stream_state().lock().guard->recording);
  EXPECT_EQ(stop_recording(), failed("Not recording"));
  EXPECT_TRUE(stream_flows());

  // A recording where there is room works on the same stream.
  const std::string roomy = file("roomy.mp4");
  const double seconds = record_for(roomy, 2500ms);
  expect_recording_file(roomy, seconds, true, frames_sent_while_recording(), frames_into_encoder());
  EXPECT_EQ(count_of(output_->out(), "[Recording] Stopped recording"), stopped_lines + 1);
}

// The same full disk met by the stream's own stop: the stop still ends everything, and answers what became
// of the recording instead of null.
TEST_F(Recording, TheStreamsStopAnswersARecordingThatFailed) {
  SmallDisk disk(file("small-disk"));
  ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs (the tests run as root)";
  start(stream_arguments());
  ASSERT_TRUE(stream_flows());
  ASSERT_EQ(start_recording(file("small-disk/full.mp4"), false), done);
  ASSERT_TRUE(output_->wait_for_err("[Recording] Recording failed", 30s)) << output_->err();

  Answer stopped = testing::call_command("stop_stream", nlohmann::json::object());
  ASSERT_TRUE(stopped.ok) << stopped.value;
  ASSERT_TRUE(stopped.value.is_string()) << stopped.value;
  EXPECT_EQ(stopped.value.get<std::string>().rfind("Recording failed in rec_filesink: ", 0), 0u) << stopped.value;
  EXPECT_NE(stopped.value.get<std::string>().find("No space left"), std::string::npos) << stopped.value;
  EXPECT_FALSE(live_pipeline());
  EXPECT_FALSE(stream_state().lock().guard->recording);
  // Told once: the next stop finds nothing.
  EXPECT_EQ(testing::call_command("stop_stream", nlohmann::json::object()), (Answer{true, nullptr}));

  // A stream whose recording went well stops with null.
  start(stream_arguments());
  ASSERT_EQ(start_recording(file("roomy.mp4"), false), done);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(testing::call_command("stop_stream", nlohmann::json::object()), (Answer{true, nullptr}));
}

// The branch follows the screen source (a download only after the Direct3D sources) and falls back to the
// software encoders, with the H.264 encoder's input pinned to 4:2:0.
TEST_F(Recording, TheBranchFollowsTheSourceAndFallsBackToSoftwareEncoders) {
  struct Case {
    const char* name;
    std::vector<std::string> hidden_at_stream_start;
    std::vector<std::string> hidden_at_recording_start;
    const char* source;
    const char* download;
    const char* encoder;
    const char* aac_encoder;
  };
  const Case cases[] = {
      {"Direct3D 11", {}, {}, "d3d11screencapturesrc", "d3d11download", "nvh264enc", "voaacenc"},
      {"Direct3D 11 without NVIDIA or voaacenc", {}, {"nvh264enc", "voaacenc"}, "d3d11screencapturesrc",
       "d3d11download", "x264enc", "avenc_aac"},
      {"Direct3D 12", {"d3d11screencapturesrc"}, {}, "d3d12screencapturesrc", "d3d12download", "nvh264enc",
       "voaacenc"},
      {"DirectX 9", {"d3d11screencapturesrc", "d3d12screencapturesrc"}, {}, "dx9screencapsrc", "", "nvh264enc",
       "voaacenc"},
      {"test pattern", {"d3d11screencapturesrc", "d3d12screencapturesrc", "dx9screencapsrc"}, {}, "videotestsrc", "",
       "nvh264enc", "voaacenc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A receiver of its own for each stream, as the media server gives each stream fresh ports.
    receiver_ = std::make_unique<testing::RtpReceiver>();
    {
      testing::HiddenFactories hidden(c.hidden_at_stream_start);
      start(stream_arguments());
    }
    ASSERT_TRUE(stream_flows());
    ASSERT_EQ(stream_state().lock().guard->source_factory, c.source);
    const std::string path = file(std::string(c.name) + ".mp4");
    {
      testing::HiddenFactories hidden(c.hidden_at_recording_start);
      ASSERT_EQ(start_recording(path, false), done);
    }
    EXPECT_EQ(factory_of("rec_download"), c.download);
    EXPECT_EQ(factory_of("rec_enc"), c.encoder);
    EXPECT_EQ(factory_of("rec_aacenc"), c.aac_encoder);
    const bool software = std::string(c.encoder) == "x264enc";
    EXPECT_EQ(factory_of("rec_enc_caps"), software ? "capsfilter" : "");
    if (software) {
      EXPECT_EQ(testing::property_text(live_element("rec_enc_caps").get(), "caps"), "video/x-raw, format=(string)I420");
    }
    ElementRef encoder = live_element("rec_enc");
    EXPECT_EQ(testing::property_text(encoder.get(), "bitrate"), "20000");
    EXPECT_EQ(testing::property_text(encoder.get(), software ? "key-int-max" : "gop-size"), "120");
    if (std::string(c.aac_encoder) == "voaacenc") {
      EXPECT_EQ(testing::property_text(live_element("rec_aacenc").get(), "bitrate"), "128000");
    }
    ElementRef queue = live_element("rec_queue");
    EXPECT_EQ(testing::property_text(queue.get(), "max-size-buffers"), "300");
    EXPECT_EQ(testing::property_text(queue.get(), "leaky"), "downstream");
    EXPECT_EQ(testing::property_text(live_element("rec_mux").get(), "fragment-duration"), "1000");
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2500ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    ASSERT_EQ(stop_recording(), done);
    expect_recording_file(path, seconds, true, frames_sent_while_recording(), frames_into_encoder());
    EXPECT_EQ(stop(), done);
  }
}


// Weak references on a set of GStreamer objects: how many of them are not finalised yet. It lives on the heap and
// is left there when an object outlives the test, so that a late finalisation never writes into freed memory.
class Lifetimes {
 public:
  static Lifetimes* make() { return new Lifetimes(); }

  void watch(gpointer object) {
    alive_.fetch_add(1);
    ++watched_;
    g_object_weak_ref(G_OBJECT(object), &Lifetimes::finalised, this);
  }

  // Every element of a bin, at any depth, and the bin itself.
  void watch_bin(GstElement* bin) {
    std::vector<GstObject*> found;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    bool done = false;
    // Bounded by the bin's elements; a resync (the bin changed meanwhile) starts the walk over.
    for (int step = 0; !done && step < 10000; ++step) {
      switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK:
          found.push_back(GST_OBJECT(g_value_dup_object(&item)));
          g_value_reset(&item);
          break;
        case GST_ITERATOR_RESYNC:
          for (GstObject* object : found) gst_object_unref(object);
          found.clear();
          gst_iterator_resync(it);
          break;
        default:
          done = true;
      }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    watch(bin);
    for (GstObject* object : found) {
      watch(object);
      gst_object_unref(object);
    }
  }

  // Waits (bounded) for every watched object to be finalised; true when none is left.
  bool all_finalised(std::chrono::milliseconds within = 10s) {
    for (auto waited = 0ms; alive_.load() > 0 && waited < within; waited += 50ms) std::this_thread::sleep_for(50ms);
    return alive_.load() == 0;
  }

  int alive() const { return alive_.load(); }
  std::size_t watched() const { return watched_; }

 private:
  Lifetimes() = default;
  static void finalised(gpointer self, GObject*) { static_cast<Lifetimes*>(self)->alive_.fetch_sub(1); }

  std::atomic<int> alive_{0};
  std::size_t watched_ = 0;
};

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Repeated streams with recordings: every element of a stopped recording's branch and of a stopped stream's
// pipeline is finalised, and the process's descriptors come back to what they were after the first stream.
TEST_F(Recording, StoppedStreamsAndRecordingsFreeEveryElementAndDescriptor) {
  start(stream_arguments());
  ASSERT_TRUE(stream_flows());
  {
    Lifetimes* first = Lifetimes::make();
    first->watch_bin(live_pipeline().get());
    EXPECT_EQ(stop(), done);
    ASSERT_TRUE(first->all_finalised()) << first->alive() << " of " << first->watched() << " still alive";
    delete first;
  }
  std::this_thread::sleep_for(1500ms);  // the stopped stream's statistics thread ends by itself
  const int descriptors = open_descriptors();

  struct Round {
    const char* name;
    bool stop_recording_first;
    bool watermark;
  };
  const Round rounds[] = {
      {"recording stopped, then the stream", true, true},
      {"the stream stopped while recording", false, false},
      {"recording stopped, then the stream, again", true, false},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    // Each stream starts its packet numbers afresh: a new receiver, as a media server takes a new stream.
    receiver_.reset();
    receiver_ = std::make_unique<testing::RtpReceiver>();
    start(stream_arguments());
    ASSERT_TRUE(stream_flows());
    const std::string path = file(std::string("round-") + std::to_string(&round - rounds) + ".mp4");
    ASSERT_EQ(start_recording(path, round.watermark), done);
    const auto from = std::chrono::steady_clock::now();
    auto recorded = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count(); };
    double seconds = 0;
    std::this_thread::sleep_for(1500ms);
    Lifetimes* objects = Lifetimes::make();
    objects->watch_bin(live_pipeline().get());
    if (round.stop_recording_first) {
      Lifetimes* branch = Lifetimes::make();
      ElementRef pipeline = live_pipeline();
      for (const std::string& name : branch_elements()) {
        GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline.get()), name.c_str());
        ASSERT_NE(element, nullptr) << name;
        branch->watch(element);
        gst_object_unref(element);
      }
      ASSERT_EQ(branch->watched(), branch_elements().size());
      seconds = recorded();
      ASSERT_EQ(stop_recording(), done);
      // The branch goes while the stream stays.
      EXPECT_TRUE(branch->all_finalised()) << branch->alive() << " branch elements still alive";
      if (branch->alive() == 0) delete branch;
      EXPECT_TRUE(stream_flows());
    } else {
      seconds = recorded();
    }
    EXPECT_EQ(stop(), done);
    EXPECT_TRUE(objects->all_finalised()) << objects->alive() << " of " << objects->watched() << " still alive";
    if (objects->alive() == 0) delete objects;
    // Each file was finished (its length and pace are the other tests' business).
    const nlohmann::json probed = testing::probe(path);
    ASSERT_TRUE(probed.contains("format")) << "ffprobe cannot read " << path;
    EXPECT_EQ(testing::count_streams(probed, "video"), 1);
    EXPECT_EQ(testing::count_streams(probed, "audio"), 1);
    EXPECT_GT(testing::number(probed["format"]["duration"]), seconds / 2);
  }

  for (int i = 0; i < 60 && open_descriptors() != descriptors; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
}  // namespace kelvane
