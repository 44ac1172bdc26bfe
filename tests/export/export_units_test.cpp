// The computations of the export that need no media: the crop window, the progress fraction, the link texts
// and the encoder settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "gstreamer/clip_export.hpp"
#include "gstreamer/clip_export_branches.hpp"
#include "gstreamer/element_links.hpp"
#include "gstreamer/gst_ptr.hpp"
#include "gstreamer/gst_setup.hpp"
#include "gstreamer/h264_encoder.hpp"

namespace kelvane {
namespace {

// Runs tables of cases through the crop and progress functions, and builds a few GStreamer
// elements just to read back a link error or the properties a tuning call left on an encoder. No
// test here puts a pipeline into the playing state. The fixture starts GStreamer once for the
// suite, because parsing caps text and making elements both depend on it. Table tests name the
// current case in a scoped trace, so a failure tells which row broke.
class ExportUnits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_gstreamer()); }
};

// Bare numbers in the text become integer fields, while a prefix such as (double) forces another
// type. Text that GStreamer cannot parse gives null, so callers assert on the result before using
// it.
StructurePtr caps_structure(const char* text) { return StructurePtr(gst_structure_from_string(text, nullptr)); }

TEST_F(ExportUnits, CropWindowIsNineBySixteenAtEvenOffsets) {
  struct Case {
    const char* name;
    const char* caps;
    float offset;
    ExportCrop expected;
  };
  // The expected values are pixels cut from left, right, top and bottom. At 1280 x 720 the window
  // is 720 * 9 / 16 = 405 wide, made even as 404, which leaves 876 to cut; 0.3 of that is 262.8,
  // rounded to 263 and made even as 262, so the right side loses 876 - 262 = 614.
  const Case cases[] = {
      {"1080p middle: 607.5 kept rounds to 608", "video/x-raw, width=1920, height=1080", 0.5f, {656, 656, 0, 0}},
      {"1080p left edge", "video/x-raw, width=1920, height=1080", 0.0f, {0, 1312, 0, 0}},
      {"1080p right edge", "video/x-raw, width=1920, height=1080", 1.0f, {1312, 0, 0, 0}},
      {"1080p at 0.3: 393.6 rounds to 394", "video/x-raw, width=1920, height=1080", 0.3f, {394, 918, 0, 0}},
      {"720p at 0.3: 405 kept made even, 263 made even", "video/x-raw, width=1280, height=720", 0.3f,
       {262, 614, 0, 0}},
      {"1440p middle: 875 made even", "video/x-raw, width=2560, height=1440", 0.5f, {874, 876, 0, 0}},
      {"2160p middle: 1215 kept made even", "video/x-raw, width=3840, height=2160", 0.5f, {1312, 1314, 0, 0}},
      {"exactly 9:16 keeps everything", "video/x-raw, width=1080, height=1920", 0.5f, {0, 0, 0, 0}},
      {"taller than 9:16 loses rows", "video/x-raw, width=1080, height=2400", 0.5f, {0, 0, 240, 240}},
      {"taller, bottom edge", "video/x-raw, width=1080, height=2400", 1.0f, {0, 0, 480, 0}},
      {"no size counts as 1920 x 1080", "video/x-raw", 0.5f, {656, 656, 0, 0}},
      {"a size that is not an integer counts as missing", "video/x-raw, width=(string)wide, height=(double)1080.0",
       0.0f, {0, 1312, 0, 0}},
      {"a frame narrower than the smallest window", "video/x-raw, width=3, height=1", 0.5f, {0, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StructurePtr structure = caps_structure(c.caps);
    ASSERT_TRUE(structure);
    EXPECT_EQ(compute_export_crop(structure.get(), c.offset), c.expected);
  }
}

TEST_F(ExportUnits, ProgressIsTheFractionOfTheRangeClampedToZeroAndOne) {
  struct Case {
    const char* name;
    double position_secs;
    double start;
    double end;
    float expected;
  };
  // In the row under 1 ms the position is 0.25 ms into a range of 0.5 ms. Dividing by the real
  // range would give 0.5; dividing by the 1 ms floor gives 0.25, and that floor also keeps an
  // empty range from dividing by zero.
  const Case cases[] = {
      {"halfway", 15.0, 10.0, 20.0, 0.5f},
      {"before the start", 9.0, 10.0, 20.0, 0.0f},
      {"past the end", 25.0, 10.0, 20.0, 1.0f},
      {"a range under 1 ms divides by 1 ms", 10.00025, 10.0, 10.0005, 0.25f},
      {"at the start", 10.0, 10.0, 20.0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rounds instead of truncating, since a product such as 10.00025 * 1e9 may land just below the
    // whole nanosecond.
    const auto position_ns = static_cast<std::int64_t>(std::llround(c.position_secs * 1e9));
    EXPECT_NEAR(clip_export_progress(position_ns, c.start, c.end), c.expected, 1e-4);
  }
  // The fraction is narrowed to a 32-bit float: the page receives that float's exact value.
  EXPECT_EQ(clip_export_progress(11'000'000'000, 10.0, 20.0), 0.1f);
}

TEST_F(ExportUnits, FailedElementLinkNamesBothElements) {
  ElementRef bin = ElementRef::borrow(gst_bin_new(nullptr));
  ElementRef sound = make_element("audiotestsrc", "sound");
  ElementRef picture = make_element("videoconvert", "picture");
  // Both elements go into one bin so that the link fails over their formats, raw audio against raw
  // video, and not because they have no common parent.
  gst_bin_add_many(GST_BIN(bin.get()), sound.get(), picture.get(), nullptr);
  Status linked = link_elements(sound.get(), picture.get());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Failed to link elements 'sound' and 'picture'");
}

TEST_F(ExportUnits, PadLinkResultNames) {
  EXPECT_STREQ(pad_link_result_name(GST_PAD_LINK_WRONG_HIERARCHY), "WrongHierarchy");
  EXPECT_STREQ(pad_link_result_name(GST_PAD_LINK_WAS_LINKED), "WasLinked");
  EXPECT_STREQ(pad_link_result_name(GST_PAD_LINK_WRONG_DIRECTION), "WrongDirection");
  EXPECT_STREQ(pad_link_result_name(GST_PAD_LINK_NOFORMAT), "Noformat");
  EXPECT_STREQ(pad_link_result_name(GST_PAD_LINK_NOSCHED), "Nosched");
  EXPECT_STREQ(pad_link_result_name(GST_PAD_LINK_REFUSED), "Refused");
  // A value outside the enumeration must still give a name, and it falls back to the one for a
  // refused link.
  EXPECT_STREQ(pad_link_result_name(static_cast<GstPadLinkReturn>(-42)), "Refused");
}

// The nick of an enumeration property's value, or the nicks of a flags property's set bits joined by "+".
std::string nick_of(GstElement* element, const char* property) {
  // The property must exist on the element: the value type used below is read straight from its
  // description.
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element), property, &value);
  std::string nicks;
  if (G_VALUE_HOLDS_ENUM(&value)) {
    // Peeking takes no reference and does not load the class, which is fine here because the
    // property's own description keeps its enumeration class alive.
    GEnumValue* found = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(spec->value_type)), g_value_get_enum(&value));
    nicks = found != nullptr ? found->value_nick : "?";
  } else if (G_VALUE_HOLDS_FLAGS(&value)) {
    GFlagsClass* flags = G_FLAGS_CLASS(g_type_class_peek(spec->value_type));
    // Zero-valued entries are skipped because they would match every value. An entry of several
    // bits counts only when all of its bits are set.
    for (guint i = 0; i < flags->n_values; ++i)
      if (flags->values[i].value != 0 && (g_value_get_flags(&value) & flags->values[i].value) == flags->values[i].value)
        nicks += (nicks.empty() ? "" : "+") + std::string(flags->values[i].value_nick);
  }
  g_value_unset(&value);
  return nicks;
}

TEST_F(ExportUnits, SoftwareEncoderIsTunedForConstantRateWithoutBFrames) {
  ElementRef encoder = make_element("x264enc");
  ASSERT_TRUE(encoder);
  tune_h264_encoder(encoder.get(), 20000, 120);
  // The count of B-frames starts at 7 so that the 0 expected below can only come from the encoder,
  // not from an untouched variable.
  guint bitrate = 0, key_int_max = 0, bframes = 7;
  g_object_get(encoder.get(), "bitrate", &bitrate, "key-int-max", &key_int_max, "bframes", &bframes, nullptr);
  EXPECT_EQ(bitrate, 20000u);
  EXPECT_EQ(key_int_max, 120u);
  EXPECT_EQ(bframes, 0u);
  EXPECT_EQ(nick_of(encoder.get(), "speed-preset"), "superfast");
  EXPECT_EQ(nick_of(encoder.get(), "tune"), "zerolatency");
}

}  // namespace
}  // namespace kelvane
