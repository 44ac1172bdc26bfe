// Encoder choice and tuning: which settings each encoder family gets from a bitrate and a key-frame interval.
#include <gtest/gtest.h>

#include "support/display_server.hpp"

#include "gst_test_helpers.hpp"
#include "gstreamer/capture_source.hpp"
#include "gstreamer/h264_encoder.hpp"
#include "property_fixture.hpp"

namespace kelvane {
namespace {

using testing::PropertyKind;
using testing::property_text;
using testing::properties_set;
using testing::register_property_fixture;

// The fixture elements let the tuning rules run against chosen sets of properties. Their names
// matter as much as their properties, because tune_h264_encoder picks its rule from the factory
// name, and properties_set then shows which properties that rule wrote.
class EncoderTuning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ensure_gstreamer();
    // The older NVIDIA element's names, plus the newer names, which must then stay untouched.
    register_property_fixture("fixture_nvh264enc_older",
                              {{"bitrate", PropertyKind::uint32},
                               {"vbv-buffer-size", PropertyKind::uint32},
                               {"preset", PropertyKind::enum_preset},
                               {"gop-size", PropertyKind::int32},
                               {"b-adapt", PropertyKind::boolean},
                               {"aud", PropertyKind::boolean},
                               {"rc-mode", PropertyKind::enum_rc},
                               {"rate-control", PropertyKind::enum_rc},
                               {"bframes", PropertyKind::uint32},
                               {"b-frames", PropertyKind::uint32},
                               {"zerolatency", PropertyKind::boolean},
                               {"zero-reorder-delay", PropertyKind::boolean}});
    // Has only the newer names for rate control, B-frames and reordering, so the rule has to fall
    // back to them here, while the element above offers both and must get the older ones.
    register_property_fixture("fixture_nvd3d11h264enc_newer",
                              {{"bitrate", PropertyKind::uint32},
                               {"vbv-buffer-size", PropertyKind::uint32},
                               {"preset", PropertyKind::enum_preset},
                               {"gop-size", PropertyKind::int32},
                               {"b-adapt", PropertyKind::boolean},
                               {"aud", PropertyKind::boolean},
                               {"rate-control", PropertyKind::enum_rc},
                               {"b-frames", PropertyKind::uint32},
                               {"zero-reorder-delay", PropertyKind::boolean}});
    // gop-size is offered although the VA rule does not use it, so a rule that wrote it by mistake
    // would show up in the list of set properties.
    register_property_fixture("fixture_vah264enc", {{"rate-control", PropertyKind::enum_rc},
                                                    {"bitrate", PropertyKind::uint32},
                                                    {"keyframe-period", PropertyKind::uint32},
                                                    {"cabac", PropertyKind::boolean},
                                                    {"gop-size", PropertyKind::int32}});
    // With nothing but a bitrate, this element shows that the rule skips properties that are
    // missing.
    register_property_fixture("fixture_vah264enc_bare", {{"bitrate", PropertyKind::uint32}});
    // No rule matches this name, so it keeps its defaults.
    register_property_fixture("fixture_h264enc", {{"bitrate", PropertyKind::uint32},
                                                  {"gop-size", PropertyKind::int32},
                                                  {"bframes", PropertyKind::uint32}});
  }
};

TEST_F(EncoderTuning, NvidiaRuleOnBothPropertyGenerations) {
  struct Case {
    const char* name;
    const char* factory;
    std::uint32_t bitrate;
    std::int32_t fps;
    const char* vbv;
    const char* gop;
    std::vector<std::string> set_order;
  };
  // The comparison covers order as well as content, so an extra, missing or moved write fails. The
  // rate control name has to stay at index 6 in both lists, because the loop below reads it from
  // there.
  const std::vector<std::string> older = {"bitrate", "vbv-buffer-size", "preset", "gop-size", "b-adapt",
                                          "aud",     "rc-mode",         "bframes", "zerolatency"};
  const std::vector<std::string> newer = {"bitrate", "vbv-buffer-size", "preset",  "gop-size",          "b-adapt",
                                          "aud",     "rate-control",    "b-frames", "zero-reorder-delay"};
  // The buffer is two fifths of the bitrate in whole numbers: 3500 gives 1400, 8000 gives 3200,
  // and 7 gives 14 / 5 = 2. The key-frame interval is two seconds of frames, so 30 gives 60 and 1
  // gives 2. A frame rate of zero or below gives an interval of 1, not 0 or a negative number.
  const Case cases[] = {
      {"720p30 preset", "fixture_nvh264enc_older", 3500, 30, "1400", "60", older},
      {"1080p60 preset", "fixture_nvh264enc_older", 8000, 60, "3200", "120", older},
      {"division rounds down", "fixture_nvh264enc_older", 7, 30, "2", "60", older},
      {"no frame rate", "fixture_nvh264enc_older", 3500, 0, "1400", "1", older},
      {"negative frame rate", "fixture_nvh264enc_older", 3500, -5, "1400", "1", older},
      {"one frame per second", "fixture_nvh264enc_older", 3500, 1, "1400", "2", older},
      {"newer names", "fixture_nvd3d11h264enc_newer", 8000, 60, "3200", "120", newer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElementRef encoder = make_element(c.factory);
    ASSERT_TRUE(encoder);
    // The interval goes through stream_gop, so each row checks that calculation and the tuning
    // rule together.
    tune_h264_encoder(encoder.get(), c.bitrate, stream_gop(c.fps));
    EXPECT_EQ(properties_set(encoder.get()), c.set_order);
    EXPECT_EQ(property_text(encoder.get(), "bitrate"), std::to_string(c.bitrate));
    EXPECT_EQ(property_text(encoder.get(), "vbv-buffer-size"), c.vbv);
    EXPECT_EQ(property_text(encoder.get(), "gop-size"), c.gop);
    // Enum properties are compared by their short text names, which keeps the test independent of
    // the numbers behind them.
    EXPECT_EQ(property_text(encoder.get(), "preset"), "low-latency-hp");
    EXPECT_EQ(property_text(encoder.get(), "b-adapt"), "false");
    // Picks whichever name this generation was expected to receive, so one check serves both
    // lists.
    const char* rate_control = c.set_order[6] == "rc-mode" ? "rc-mode" : "rate-control";
    EXPECT_EQ(property_text(encoder.get(), rate_control), "cbr");
  }
}

TEST_F(EncoderTuning, VaRuleSetsOnlyWhatTheElementHas) {
  ElementRef full = make_element("fixture_vah264enc");
  // The interval of 60 must land in keyframe-period, and gop-size must stay unwritten even though
  // the element has it.
  tune_h264_encoder(full.get(), 3500, 60);
  EXPECT_EQ(properties_set(full.get()),
            (std::vector<std::string>{"rate-control", "bitrate", "keyframe-period", "cabac"}));
  EXPECT_EQ(property_text(full.get(), "rate-control"), "cbr");
  EXPECT_EQ(property_text(full.get(), "keyframe-period"), "60");
  EXPECT_EQ(property_text(full.get(), "cabac"), "true");

  ElementRef bare = make_element("fixture_vah264enc_bare");
  // Setting a property an element lacks makes GObject log a critical warning or a plain one and
  // write nothing, so the rule has to check for each before setting it.
  tune_h264_encoder(bare.get(), 8000, 120);
  EXPECT_EQ(properties_set(bare.get()), (std::vector<std::string>{"bitrate"}));
}

TEST_F(EncoderTuning, SoftwareRuleOnTheRealX264Encoder) {
  // This one needs the real x264 plugin to be installed, and the assertion stops the test before a
  // null element is tuned.
  ElementRef encoder = make_element("x264enc");
  ASSERT_TRUE(encoder);
  tune_h264_encoder(encoder.get(), 20000, 120);
  EXPECT_EQ(property_text(encoder.get(), "bitrate"), "20000");
  EXPECT_EQ(property_text(encoder.get(), "tune"), "zerolatency");
  EXPECT_EQ(property_text(encoder.get(), "speed-preset"), "superfast");
  EXPECT_EQ(property_text(encoder.get(), "key-int-max"), "120");
  // B-frames refer to later frames, so the encoder would have to hold pictures back; a live stream
  // keeps them at zero.
  EXPECT_EQ(property_text(encoder.get(), "bframes"), "0");
}

// Even the bitrate stays unwritten, although the element has that property: without a matching
// rule nothing is guessed from the property names.
TEST_F(EncoderTuning, UnknownFactoryKeepsItsDefaults) {
  ElementRef encoder = make_element("fixture_h264enc");
  tune_h264_encoder(encoder.get(), 3500, 60);
  EXPECT_TRUE(properties_set(encoder.get()).empty());
}

TEST_F(EncoderTuning, RawVideoCaps) {
  CapsPtr plain = raw_video_caps(StreamQuality{1920, 1080, 60, 8000}, false);
  CapsPtr expected(gst_caps_from_string("video/x-raw, format=(string)NV12, width=(int)1920, height=(int)1080, "
                                        "framerate=(fraction)60/1"));
  // Strict equality also rejects caps that are merely compatible, such as ones with an extra field
  // or a range in place of a fixed value.
  EXPECT_TRUE(gst_caps_is_strictly_equal(plain.get(), expected.get()));

  // The flag changes the memory feature and leaves the fields as they are. Caps with different
  // memory features do not intersect, so the flag has to match the kind of memory the neighbouring
  // elements handle.
  CapsPtr d3d11 = raw_video_caps(StreamQuality{1280, 720, 30, 3500}, true);
  CapsPtr expected_d3d11(gst_caps_from_string("video/x-raw(memory:D3D11Memory), format=(string)NV12, width=(int)1280, "
                                              "height=(int)720, framerate=(fraction)30/1"));
  EXPECT_TRUE(gst_caps_is_strictly_equal(d3d11.get(), expected_d3d11.get()));

  CapsPtr still = raw_video_caps(StreamQuality{640, 360, 0, 1000}, false);
  // Starting at -1 makes a missing framerate field visible, because the getter leaves both numbers
  // alone when it fails. A rate of 0/1 is GStreamer's way of writing a variable frame rate.
  gint numerator = -1, denominator = -1;
  gst_structure_get_fraction(gst_caps_get_structure(still.get(), 0), "framerate", &numerator, &denominator);
  EXPECT_EQ(numerator, 0);
  EXPECT_EQ(denominator, 1);
}

TEST_F(EncoderTuning, TheLiveEncoderFollowsTheSource) {
  struct Case {
    const char* source_factory;
    const char* encoder_factory;
  };
  // Only the exact name d3d11screencapturesrc selects nvd3d11h264enc. The last row differs from it
  // just in letter case and gets nvh264enc, so the match is case-sensitive.
  const Case cases[] = {{"d3d11screencapturesrc", "nvd3d11h264enc"},
                        {"d3d12screencapturesrc", "nvh264enc"},
                        {"dx9screencapsrc", "nvh264enc"},
                        {"videotestsrc", "nvh264enc"},
                        {"D3D11screencapturesrc", "nvh264enc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_factory);
    Result<ElementRef> encoder = make_stream_encoder(c.source_factory);
    ASSERT_TRUE(encoder) << encoder.error();
    EXPECT_EQ(std::string(GST_OBJECT_NAME(gst_element_get_factory(encoder->get()))), c.encoder_factory);
    // The encoder is named videoenc whichever factory made it, so a lookup by name need not know
    // which one was chosen.
    EXPECT_EQ(property_text(encoder->get(), "name"), "videoenc");
  }
}

TEST_F(EncoderTuning, NvidiaRuleOnTheProgramsEncoders) {
  for (const char* factory : {"nvh264enc", "nvd3d11h264enc"}) {
    SCOPED_TRACE(factory);
    ElementRef encoder = make_element(factory);
    ASSERT_TRUE(encoder);
    tune_h264_encoder(encoder.get(), 8000, stream_gop(60));
    // The same arithmetic as in the fixture rows: 8000 gives a buffer of 3200, and 60 frames per
    // second give an interval of 120. Both factories are expected to take the older names rc-mode,
    // bframes and zerolatency.
    const std::pair<const char*, const char*> expected[] = {
        {"bitrate", "8000"}, {"vbv-buffer-size", "3200"}, {"preset", "low-latency-hp"}, {"gop-size", "120"},
        {"b-adapt", "false"}, {"aud", "false"}, {"rc-mode", "cbr"}, {"bframes", "0"}, {"zerolatency", "true"}};
    for (const auto& [property, value] : expected) EXPECT_EQ(property_text(encoder.get(), property), value) << property;
  }
}

TEST_F(EncoderTuning, MissingLiveEncoderIsNamed) {
  // Nothing here puts the factory back, so tests that still make this encoder stand above this
  // one. With it gone the call must fail and name the element, not quietly switch to nvh264enc.
  testing::remove_factory("nvd3d11h264enc");
  Result<ElementRef> encoder = make_stream_encoder("d3d11screencapturesrc");
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(), "nvd3d11h264enc unavailable \xE2\x80\x94 required for hardware H.264 encode");
}

TEST_F(EncoderTuning, ScreenSourceSettingsByFactory) {
  struct Case {
    const char* name;
    const char* factory;
    std::optional<std::uint64_t> window;
    std::optional<std::uint32_t> monitor;
    std::vector<std::pair<const char*, const char*>> expected;
  };
  // Each row lists only the properties it cares about. A window handle of 0 counts as no window,
  // so the second row aims at monitor 2. A real handle is written as a decimal number: 0x3a00007
  // is 60817415. The Direct3D 12 row passes handle 77 and is still aimed by its monitor, and the
  // test pattern ignores the monitor number.
  const Case cases[] = {
      {"monitor 1", "d3d11screencapturesrc", std::nullopt, 1u,
       {{"show-cursor", "true"}, {"capture-api", "wgc"}, {"monitor-index", "1"}, {"window-handle", "0"}}},
      {"window handle 0 is a monitor", "d3d11screencapturesrc", 0u, 2u,
       {{"monitor-index", "2"}, {"window-handle", "0"}}},
      {"a window", "d3d11screencapturesrc", 0x3a00007u, 5u, {{"capture-api", "wgc"}, {"window-handle", "60817415"}}},
      {"Direct3D 12 monitor", "d3d12screencapturesrc", 77u, 2u, {{"show-cursor", "true"}, {"monitor-index", "2"}}},
      {"DirectX 9 without an index", "dx9screencapsrc", std::nullopt, std::nullopt,
       {{"show-cursor", "true"}, {"monitor-index", "0"}}},
      {"test pattern", "videotestsrc", std::nullopt, 3u, {{"pattern", "smpte"}, {"is-live", "true"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source is named after its factory, just as the sources from make_screen_source are in
    // the last test.
    ElementRef source = make_element(c.factory, c.factory);
    ASSERT_TRUE(source);
    configure_screen_source(source.get(), c.window, c.monitor);
    for (const auto& [property, value] : c.expected) EXPECT_EQ(property_text(source.get(), property), value) << property;
  }
  // A window source gets no monitor index: it keeps the element's own default.
  ElementRef window_source = make_element("d3d11screencapturesrc");
  // Comparing with a second, unconfigured element avoids writing the default index into the test.
  ElementRef untouched = make_element("d3d11screencapturesrc");
  configure_screen_source(window_source.get(), 99u, 4u);
  EXPECT_EQ(property_text(window_source.get(), "monitor-index"), property_text(untouched.get(), "monitor-index"));
}

TEST_F(EncoderTuning, AMonitorIsAimedAtByItsPlaceInTheMonitorList) {
  // Monitors defined right one first: the list (by place) and the system's order disagree.
  testing::XvfbServer x(1920, 1080);
  // Both monitors are defined against their left-to-right order, so using the place directly as an
  // index would pick the wrong one.
  x.add_monitor("right", 960, 0, 960, 1080);
  x.add_monitor("left", 0, 0, 960, 540);
  testing::XvfbServer::Use use(x);
  // The system's order is right, left, then the server's whole screen; by place it is left, screen, right.
  const std::pair<std::uint32_t, const char*> expected[] = {{0u, "1"}, {1u, "2"}, {2u, "0"}, {7u, "7"}};
  for (const auto& [place, index] : expected) {
    ElementRef source = make_element("d3d11screencapturesrc");
    configure_screen_source(source.get(), std::nullopt, place);
    EXPECT_EQ(property_text(source.get(), "monitor-index"), index) << "place " << place;
  }
}

TEST_F(EncoderTuning, ScreenSourceFallsBackInOrder) {
  // Each step builds on the removals before it, so the order of these calls is part of the test.
  testing::remove_factory("d3d11screencapturesrc");
  // A window request has no substitute: it fails by name even though the other sources are still
  // available at this point.
  Result<ElementRef> window = make_screen_source(42u);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), "d3d11screencapturesrc unavailable \xE2\x80\x94 required for window capture");
  // Without a window the same missing element is no error, and the next source in line is used.
  Result<ElementRef> monitor = make_screen_source(std::nullopt);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(property_text(monitor->get(), "name"), "d3d12screencapturesrc");
  testing::remove_factory("d3d12screencapturesrc");
  testing::remove_factory("dx9screencapsrc");
  // Handle 0 again means no window; taken as a real one it would end in the window error above
  // instead of reaching the test pattern.
  Result<ElementRef> last = make_screen_source(0u);
  ASSERT_TRUE(last);
  EXPECT_EQ(property_text(last->get(), "name"), "videotestsrc");
  // The test pattern is the last resort, so only its removal brings out the general error.
  testing::remove_factory("videotestsrc");
  Result<ElementRef> none = make_screen_source(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Failed to create any video source element");
}

}  // namespace
}  // namespace kelvane
