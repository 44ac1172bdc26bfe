// The H.264 stand-ins, tuned the way the live stream tunes them, on a moving test picture: the stream
// decodes at the size asked for, key frames fall every gop frames, no frame is reordered, the rate holds,
// and rates and intervals changed while running take effect at once.
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gst_test_support.hpp"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

// Values of the low five bits of an H.264 NAL header, as nal_units extracts them.
constexpr int nal_idr = 5;
constexpr int nal_sps = 7;
constexpr int nal_aud = 9;

struct EncodedFrame {
  std::vector<uint8_t> bytes;
  // Taken from the buffer's flag, not from the bytes, so a test can compare it with the NAL units
  // really present.
  bool key = false;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  GstClockTime dts = GST_CLOCK_TIME_NONE;
};

// NAL unit types of an Annex B access unit, in order, and the byte after each header.
struct NalUnit {
  int type;
  size_t payload;  // offset of the first byte after the NAL header
};

// Searches for the three-byte start code, which also matches the tail of a four-byte one. For 00
// 00 00 01 67 64 the match is at i = 1, the header 0x67 gives type 7, and payload is 5, the offset
// of 0x64.
std::vector<NalUnit> nal_units(const std::vector<uint8_t>& bytes) {
  std::vector<NalUnit> units;
  // Written as an addition because size() is unsigned: subtracting 3 from a shorter buffer's size
  // would wrap. A start code with no header byte after it is ignored.
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      units.push_back(NalUnit{bytes[i + 3] & 0x1f, i + 4});
      // Moves to the header byte, and the loop's own increment then steps past it.
      i += 3;
    }
  }
  return units;
}

bool has_nal(const EncodedFrame& frame, int type) {
  auto units = nal_units(frame.bytes);
  return std::any_of(units.begin(), units.end(), [type](const NalUnit& u) { return u.type == type; });
}

// Reads profile_idc, the first byte after the header of the first SPS found. A byte is never
// negative, so -1 clearly means that no SPS was there. The bounds check covers an SPS header that
// ends the buffer, where payload equals the size.
int sps_profile(const std::vector<EncodedFrame>& frames) {
  for (const EncodedFrame& frame : frames)
    for (const NalUnit& unit : nal_units(frame.bytes))
      if (unit.type == nal_sps && unit.payload < frame.bytes.size()) return frame.bytes[unit.payload];
  return -1;
}

std::vector<size_t> key_frame_indexes(const std::vector<EncodedFrame>& frames) {
  std::vector<size_t> indexes;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].key) indexes.push_back(i);
  return indexes;
}

// The live stream's tuning of a hardware encoder for a bit rate and a key-frame interval.
std::string live_tuning(unsigned bitrate, int gop) {
  // The VBV size is two fifths of the bit rate in integer arithmetic: 3500 gives 1400 and 1000
  // gives 400.
  return "bitrate=" + std::to_string(bitrate) + " vbv-buffer-size=" + std::to_string(2 * bitrate / 5) +
         " preset=low-latency-hp gop-size=" + std::to_string(gop) +
         " b-adapt=false aud=false rc-mode=cbr bframes=0 zerolatency=true";
}

// Keeps its zero and empty defaults when the pipeline cannot be parsed, so the callers' checks on
// frame counts fail instead of reading stale data.
struct EncodeRun {
  std::vector<EncodedFrame> frames;
  int decoded = 0;
  std::pair<int, int> decoded_size{0, 0};
  std::string output_caps;
};

// videotestsrc (moving) ! raw caps ! encoder ! h264 caps ! tee, one branch kept, the other decoded.
EncodeRun encode(const std::string& raw_caps, const std::string& encoder, const std::string& h264_caps,
                 int frame_count, const std::function<void(GstElement*, int)>& before_frame = nullptr) {
  EncodeRun run;
  // Each tee branch needs its queue: on one shared thread, the first sink to preroll would block
  // before the other received anything. sync=false lets the sinks take frames as fast as they come
  // instead of at the clock's pace. The names enc, encoded and decoded are looked up below.
  ElementPtr pipeline = parse_pipeline(
      "videotestsrc pattern=smpte horizontal-speed=4 num-buffers=" + std::to_string(frame_count) + " ! " + raw_caps +
      " ! " + encoder + " name=enc ! " + h264_caps +
      " ! tee name=t t. ! queue ! fakesink name=encoded sync=false t. ! queue ! h264parse ! avdec_h264 ! "
      "fakesink name=decoded sync=false");
  if (!pipeline) return run;
  ElementPtr enc = element_by_name(pipeline.get(), "enc");
  ElementPtr encoded_sink = element_by_name(pipeline.get(), "encoded");
  ElementPtr decoded_sink = element_by_name(pipeline.get(), "decoded");
  // Depth 0 keeps every sample, which is needed because the taps are only drained after
  // end-of-stream. They are attached before the pipeline starts so that the first frame is caught
  // as well.
  SampleTap encoded(encoded_sink.get(), 0);
  SampleTap decoded(decoded_sink.get(), 0);

  // Carries the std::function through the probe's plain pointer argument. It points at locals of
  // this call, so the probe is removed before the function returns.
  struct Hook {
    GstElement* encoder;
    const std::function<void(GstElement*, int)>* call;
    int frames = 0;
  } hook{enc.get(), &before_frame};
  gulong probe = 0;
  GstPtr<GstPad> sink_pad(gst_element_get_static_pad(enc.get(), "sink"));
  // An empty function means there is nothing to call, and no probe is installed.
  if (before_frame) {
    probe = gst_pad_add_probe(
        sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
          // Runs on the streaming thread before the buffer enters the encoder. The index passed is
          // zero-based, so a change made at frame 150 is already set when the 151st picture
          // arrives.
          auto* h = static_cast<Hook*>(data);
          (*h->call)(h->encoder, h->frames++);
          return GST_PAD_PROBE_OK;
        },
        &hook, nullptr);
  }

  set_state_and_wait(pipeline.get(), GST_STATE_PLAYING);
  std::optional<BusError> error;
  // The pipeline reports end-of-stream only once both sinks have received it, so by then both taps
  // hold all their samples. The message after << is built only on failure, when `error` has
  // already been filled.
  EXPECT_TRUE(wait_for_eos(pipeline.get(), 120s, &error)) << (error ? error->message : "time-out");
  if (probe != 0) gst_pad_remove_probe(sink_pad.get(), probe);

  // Nothing more arrives after end-of-stream, so an empty result at zero timeout means the tap is
  // drained.
  while (SamplePtr sample = encoded.pull(0ms)) {
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    EncodedFrame frame;
    frame.bytes = sample_bytes(sample.get());
    frame.key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    frame.pts = GST_BUFFER_PTS(buffer);
    frame.dts = GST_BUFFER_DTS(buffer);
    if (run.output_caps.empty()) {
      gchar* text = gst_caps_to_string(gst_sample_get_caps(sample.get()));
      run.output_caps = text;
      g_free(text);
    }
    run.frames.push_back(std::move(frame));
  }
  while (SamplePtr sample = decoded.pull(0ms)) {
    run.decoded_size = sample_size(sample.get());
    ++run.decoded;
  }
  // Elements must be back in the NULL state before their last reference is dropped.
  set_state_and_wait(pipeline.get(), GST_STATE_NULL);
  return run;
}

// Averages over the half-open range [first, end). For 150 frames at 30 fps, 625,000 bytes are 5000
// kbit over 5 seconds, giving 1000 kbit/s. The duration comes from the requested range even if
// fewer frames exist, so callers check the frame count first; end must be greater than first.
double kbit_per_second(const std::vector<EncodedFrame>& frames, size_t first, size_t end, int fps) {
  size_t bytes = 0;
  for (size_t i = first; i < end && i < frames.size(); ++i) bytes += frames[i].bytes.size();
  return bytes * 8.0 / 1000.0 / (static_cast<double>(end - first) / fps);
}

// Frames are held in the order the encoder put them out. Pictures 0, 3, 1, 2 are reported at the
// third, whose time is below its predecessor's; equal times count as well.
bool reordered(const std::vector<EncodedFrame>& frames) {
  for (size_t i = 1; i < frames.size(); ++i)
    if (frames[i].pts <= frames[i - 1].pts) return true;
  return false;
}

struct RateCase {
  const char* encoder;
  int width, height, fps;
  unsigned bitrate;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// RateCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const RateCase& c, std::ostream* out) {
  *out << c.encoder << " " << c.width << "x" << c.height << "@" << c.fps << " " << c.bitrate << " kbit/s";
}

class H264EncoderRate : public ::testing::TestWithParam<RateCase> {};

// The key-frame interval is two seconds. At 30 fps that is 60 frames, so a run of 300 must have
// its key frames at exactly 0, 60, 120, 180 and 240.
TEST_P(H264EncoderRate, TunedForLiveItHoldsRateIntervalAndOrder) {
  const RateCase& c = GetParam();
  const int gop = 2 * c.fps;
  const int frame_count = 10 * c.fps;  // ten seconds of picture
  std::string raw = "video/x-raw,format=NV12,width=" + std::to_string(c.width) + ",height=" + std::to_string(c.height) +
                    ",framerate=" + std::to_string(c.fps) + "/1";
  std::string encoder = std::string(c.encoder) + " " + live_tuning(c.bitrate, gop);
  EncodeRun run = encode(raw, encoder, "video/x-h264,profile=high", frame_count);

  // Fatal, because the key positions and the rate below mean nothing with frames missing.
  ASSERT_EQ(static_cast<int>(run.frames.size()), frame_count);
  EXPECT_EQ(run.decoded, frame_count);
  EXPECT_EQ(run.decoded_size, std::make_pair(c.width, c.height));
  EXPECT_NE(run.output_caps.find("profile=(string)high"), std::string::npos) << run.output_caps;
  EXPECT_EQ(sps_profile(run.frames), 100);  // High

  std::vector<size_t> keys = key_frame_indexes(run.frames);
  std::vector<size_t> expected_keys;
  for (int i = 0; i < frame_count; i += gop) expected_keys.push_back(static_cast<size_t>(i));
  EXPECT_EQ(keys, expected_keys);
  for (size_t i = 0; i < run.frames.size(); ++i) {
    // Checked both ways: a flagged frame must contain an IDR unit, and an unflagged one must not.
    EXPECT_EQ(has_nal(run.frames[i], nal_idr), run.frames[i].key) << "frame " << i;
    EXPECT_FALSE(has_nal(run.frames[i], nal_aud)) << "frame " << i;
  }
  EXPECT_FALSE(reordered(run.frames));

  const double rate = kbit_per_second(run.frames, 0, run.frames.size(), c.fps);
  // The allowance is 15 percent either side, so 3500 kbit/s passes from 2975 to 4025.
  EXPECT_NEAR(rate, c.bitrate, 0.15 * c.bitrate);
}

INSTANTIATE_TEST_SUITE_P(LivePresets, H264EncoderRate,
                         ::testing::Values(RateCase{"nvh264enc", 1280, 720, 30, 3500},
                                           RateCase{"nvd3d11h264enc", 1280, 720, 30, 3500},
                                           RateCase{"nvh264enc", 1920, 1080, 60, 8000}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores and must
                           // differ from each other; the first case becomes nvh264enc_720p30.
                           return std::string(info.param.encoder) + "_" + std::to_string(info.param.height) + "p" +
                                  std::to_string(info.param.fps);
                         });

// The check for reordering above is only worth something if it sees B-frames where there are some.
TEST(H264Encoder, BFramesReorderOnlyWhenAskedFor) {
  const std::string raw = "video/x-raw,format=I420,width=320,height=240,framerate=30/1";
  EncodeRun with_b = encode(raw, "nvh264enc bitrate=800 bframes=2 preset=hq", "video/x-h264", 60);
  // Differs from the run above only in zerolatency=true, so that setting alone accounts for a
  // different order.
  EncodeRun zero_latency = encode(raw, "nvh264enc bitrate=800 bframes=2 preset=hq zerolatency=true", "video/x-h264", 60);
  EXPECT_EQ(with_b.decoded, 60);
  EXPECT_TRUE(reordered(with_b.frames));
  EXPECT_FALSE(reordered(zero_latency.frames));
}

struct ProfileCase {
  const char* asked;
  int profile_idc;
};

TEST(H264Encoder, ProfileIsTheOneDownstreamAsksFor) {
  const ProfileCase cases[] = {{"high", 100}, {"main", 77}, {"constrained-baseline", 66}};
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.asked);
    EncodeRun run = encode("video/x-raw,format=NV12,width=320,height=240,framerate=30/1", "nvh264enc bitrate=500",
                           std::string("video/x-h264,profile=") + c.asked, 10);
    EXPECT_EQ(sps_profile(run.frames), c.profile_idc);
    // The profile number alone is not enough: 66 is shared by baseline and constrained baseline,
    // and only the caps tell them apart.
    EXPECT_NE(run.output_caps.find(std::string("profile=(string)") + c.asked), std::string::npos) << run.output_caps;
    EXPECT_EQ(run.decoded, 10);
  }
}

TEST(H264Encoder, AccessUnitDelimitersFollowAud) {
  for (bool aud : {true, false}) {
    SCOPED_TRACE(aud ? "aud=true" : "aud=false");
    EncodeRun run = encode("video/x-raw,format=I420,width=320,height=240,framerate=30/1",
                           std::string("nvd3d11h264enc bitrate=500 aud=") + (aud ? "true" : "false"), "video/x-h264",
                           10);
    ASSERT_EQ(run.frames.size(), 10u);
    for (const EncodedFrame& frame : run.frames) {
      auto units = nal_units(frame.bytes);
      // Stops the test before front() is called on an empty list.
      ASSERT_FALSE(units.empty());
      EXPECT_EQ(units.front().type == nal_aud, aud);
    }
  }
}

struct InputCase {
  const char* caps;
  bool accepted;
};

// Asks the sink pads directly through an accept-caps query, so no pipeline runs and no picture is
// encoded. The rejected formats are 4:4:4, RGB and 4:2:2.
TEST(H264Encoder, TakesOnlyFourTwoZeroInput) {
  const InputCase plain[] = {
      {"video/x-raw,format=NV12,width=1280,height=720,framerate=30/1", true},
      {"video/x-raw,format=I420,width=1280,height=720,framerate=30/1", true},
      {"video/x-raw,format=Y444,width=1280,height=720,framerate=30/1", false},
      {"video/x-raw,format=BGRx,width=1280,height=720,framerate=30/1", false},
      {"video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1", false},
  };
  for (const char* factory : {"nvh264enc", "nvd3d11h264enc"}) {
    ElementPtr encoder = make_element(factory);
    GstPtr<GstPad> pad(gst_element_get_static_pad(encoder.get(), "sink"));
    for (const InputCase& c : plain) {
      CapsPtr caps(gst_caps_from_string(c.caps));
      EXPECT_EQ(static_cast<bool>(gst_pad_query_accept_caps(pad.get(), caps.get())), c.accepted)
          << factory << " " << c.caps;
    }
    // NV12 again, which both encoders accept from system memory, so only the memory feature can
    // decide the answer here.
    CapsPtr featured(gst_caps_from_string("video/x-raw(memory:D3D11Memory),format=NV12,width=1280,height=720,"
                                          "framerate=30/1"));
    EXPECT_EQ(static_cast<bool>(gst_pad_query_accept_caps(pad.get(), featured.get())),
              std::string(factory) == "nvd3d11h264enc")
        << factory;
  }
}

// What the live quality change does: new rate, VBV size and interval on the running encoder.
TEST(H264Encoder, RateAndIntervalChangeWhileRunning) {
  constexpr int fps = 30;
  constexpr int change_at = 150;
  constexpr int frame_count = 300;
  EncodeRun run = encode("video/x-raw,format=NV12,width=640,height=360,framerate=30/1",
                         "nvh264enc " + live_tuning(1000, 30), "video/x-h264,profile=high", frame_count,
                         [](GstElement* encoder, int frame) {
                           // g_object_set takes variable arguments without conversion, so each
                           // literal must have its property's type, and the list ends with a null.
                           // 1200 keeps live_tuning's ratio for the new rate, 2 * 3000 / 5.
                           if (frame == change_at)
                             g_object_set(encoder, "bitrate", 3000u, "vbv-buffer-size", 1200u, "gop-size", 10, nullptr);
                         });
  ASSERT_EQ(static_cast<int>(run.frames.size()), frame_count);
  EXPECT_EQ(run.decoded, frame_count);

  // Leaves out the first second after the start and after the change, while the rate settles. That
  // measures frames 30 to 149 and 180 to 299, four seconds each.
  const double before = kbit_per_second(run.frames, fps, change_at, fps);
  const double after = kbit_per_second(run.frames, change_at + fps, frame_count, fps);
  EXPECT_NEAR(before, 1000, 150);
  EXPECT_NEAR(after, 3000, 450);

  std::vector<size_t> keys = key_frame_indexes(run.frames);
  for (size_t i = 1; i < keys.size(); ++i) {
    // Gaps ending at or before frame 150 follow the old interval, and gaps starting there or later
    // follow the new one. A gap that straddles the change is not checked, since it may have either
    // length.
    if (keys[i] <= static_cast<size_t>(change_at)) {
      EXPECT_EQ(keys[i] - keys[i - 1], 30u) << "key frame " << keys[i];
    } else if (keys[i - 1] >= static_cast<size_t>(change_at)) {
      EXPECT_EQ(keys[i] - keys[i - 1], 10u) << "key frame " << keys[i];
    }
  }
  // The ideal positions are 0 to 120 in steps of 30 and 150 to 290 in steps of 10, twenty in all;
  // 18 leaves room for two fewer.
  EXPECT_GE(keys.size(), 18u);  // five before the change, fifteen after
}

// The interval of 120 is longer than the 90 frames encoded, so apart from frame 0 a key frame can
// only come from the request.
TEST(H264Encoder, KeyFrameRequestIsAnsweredAtOnce) {
  constexpr int request_at = 45;
  EncodeRun run = encode("video/x-raw,format=NV12,width=320,height=240,framerate=30/1",
                         "nvh264enc " + live_tuning(800, 120), "video/x-h264", 90, [](GstElement* encoder, int frame) {
                           if (frame != request_at) return;
                           GstPtr<GstPad> src(gst_element_get_static_pad(encoder, "src"));
                           // Upstream events enter an element through its source pad, and the call
                           // takes ownership of the event. GST_CLOCK_TIME_NONE asks for the key
                           // frame as soon as possible, not at a set running time.
                           gst_pad_send_event(src.get(),
                                              gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 1));
                         });
  std::vector<size_t> keys = key_frame_indexes(run.frames);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], 0u);
  EXPECT_GE(keys[1], static_cast<size_t>(request_at));
  // The request goes in just before frame 45 does, so the answer may fall on that frame or on the
  // next.
  EXPECT_LE(keys[1], static_cast<size_t>(request_at + 1));
}

}  // namespace
}  // namespace kelvane::testing
