// The microphone list: the listing rules over the device provider's real devices of a private sound server,
// and over a test provider for the cases a sound server cannot show.
#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "gst_test_helpers.hpp"
#include "gstreamer/audio_inputs.hpp"
#include "support/call_harness.hpp"
#include "support/sound_server.hpp"

namespace kelvane {
namespace {

using nlohmann::json;
using testing::FixtureDevice;

// Turns the entries into the type the command answers with, so that tests can compare whole lists
// with ==.
std::vector<AudioInputDevice> listed() {
  std::vector<AudioInputDevice> out;
  for (AudioDeviceEntry& entry : enumerate_audio_inputs()) out.push_back({entry.id, entry.name, entry.is_default});
  return out;
}

// GStreamer is made ready once for the suite, before any test makes elements; the fixture derived
// from this one inherits that.
class AudioInputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensure_gstreamer(); }
};

TEST_F(AudioInputs, TheSoundServersInputsWithTheDefaultMarked) {
  testing::PulseServer sound;
  sound.add_null_sink("speakers", "Speakers");
  sound.add_sine_source("desk_mic", 440);
  sound.add_sine_source("usb_mic", 880);
  sound.set_default_sink("speakers");
  sound.set_default_source("usb_mic");
  // Declared after the server, so it is destroyed first, while the server object still exists.
  testing::PulseServer::Use use(sound);

  // The default-endpoint entries and the output's loopback endpoint are left out; each input once.
  std::vector<AudioInputDevice> devices = listed();
  // An ASSERT, because the lines after it index both entries.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, "desk_mic");
  EXPECT_FALSE(devices[0].is_default);
  EXPECT_EQ(devices[1].id, "usb_mic");
  EXPECT_TRUE(devices[1].is_default);
  for (const AudioInputDevice& device : devices) {
    EXPECT_FALSE(device.name.empty());
    EXPECT_EQ(device.name.find("Default Audio"), std::string::npos);
  }

  // The page gets them as objects of exactly these keys, in this order.
  testing::Answer answer = testing::call_command("list_audio_inputs", json::object());
  ASSERT_TRUE(answer.ok);
  // Compares the written text, so the order of the keys counts too, which comparing parsed objects
  // might not show.
  EXPECT_EQ(answer.value.dump(), nlohmann::ordered_json::array({write_json(devices[0]), write_json(devices[1])}).dump());
  for (const auto& device : answer.value) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : device.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "isDefault"}));
    EXPECT_TRUE(device["id"].is_string());
    EXPECT_TRUE(device["name"].is_string());
    EXPECT_TRUE(device["isDefault"].is_boolean());
  }
}

// The only thing to record from here is the sink's own monitor, and that must not pass for a
// microphone. The command then answers with an empty array and not with an error.
TEST_F(AudioInputs, OnlyOutputsMeansNoMicrophones) {
  testing::PulseServer sound;
  sound.add_null_sink("speakers", "Speakers");
  sound.set_default_sink("speakers");
  testing::PulseServer::Use use(sound);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(testing::call_command("list_audio_inputs", json::object()), (testing::Answer{true, json::array()}));
}

TEST_F(AudioInputs, NoSoundServerMeansAnEmptyList) {
  testing::PulseServer sound;
  // The source is added before the server stops, so the list is empty because the server is gone
  // and not for want of a device.
  sound.add_sine_source("desk_mic", 440);
  testing::PulseServer::Use use(sound);
  sound.stop();
  EXPECT_EQ(testing::call_command("list_audio_inputs", json::object()), (testing::Answer{true, json::array()}));
}

TEST_F(AudioInputs, MicrophoneSourceForAListedIdOnly) {
  testing::PulseServer sound;
  sound.add_sine_source("desk_mic", 440);
  sound.set_default_source("desk_mic");
  testing::PulseServer::Use use(sound);

  Result<ElementRef> mic = make_mic_source("desk_mic");
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(testing::property_text(mic->get(), "name"), "mic_src");
  // The factory's name shows which kind of element was really made, whatever the element itself is
  // called.
  EXPECT_EQ(std::string(GST_OBJECT_NAME(gst_element_get_factory(mic->get()))), "wasapi2src");
  EXPECT_EQ(testing::property_text(mic->get(), "device"), "desk_mic");
  // No parent means that the source is in no bin yet, so the caller can still add it to its
  // pipeline.
  EXPECT_EQ(GST_OBJECT_PARENT(mic->get()), nullptr);

  // Ids match exactly: another case, a trailing space and an empty text are all refused, as is the
  // id of a device that isn't there. The refusal quotes the id as it was given.
  for (const char* id : {"DESK_MIC", "Desk_mic", "desk_mic ", "", "usb_mic"}) {
    Result<ElementRef> missing = make_mic_source(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error(), std::string("Mic device '") + id + "' is no longer available");
  }
}

// Properties of a test device: "device.api" = "wasapi2" plus the given fields.
GstStructure* wasapi(std::initializer_list<std::pair<const char*, const char*>> texts) {
  // Holds text fields only. Tests that need a field of another type add it to the result
  // afterwards.
  GstStructure* s = gst_structure_new("fixture-proplist", "device.api", G_TYPE_STRING, "wasapi2", nullptr);
  for (const auto& [key, value] : texts) gst_structure_set(s, key, G_TYPE_STRING, value, nullptr);
  return s;
}

class FixtureDevices : public AudioInputs {
 protected:
  void SetUp() override {
    // The program's own provider finds no sound server and lists nothing beside the test's devices.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/kelvane-no-sound-server", 1);
  }
  void TearDown() override {
    // The device list outlives a single test, so it is emptied here to keep one test's devices out
    // of the next.
    testing::set_fixture_devices({});
    ::unsetenv("PULSE_SERVER");
  }
};

TEST_F(FixtureDevices, ListingRules) {
  // device.strid as a number must be passed over in favour of device.id, giving "d", while
  // is-default as a true boolean counts. In the second structure is-default is the integer 1,
  // which must not count, so "e" is no default.
  GstStructure* wrong_type_id = wasapi({{"device.id", "d"}});
  gst_structure_set(wrong_type_id, "device.strid", G_TYPE_INT, 7, "is-default", G_TYPE_BOOLEAN, TRUE, nullptr);
  GstStructure* number_default = wasapi({{"device.id", "e"}});
  gst_structure_set(number_default, "is-default", G_TYPE_INT, 1, nullptr);
  // device.strid goes before device.id, so the first entry is "a"; the second has the same id and
  // is dropped. Without an id property the id comes from the device's element, and without that
  // either, or with an empty one, the device is left out. So are other APIs, devices without
  // properties and loopback endpoints.
  testing::set_fixture_devices({
      {"Mic A", wasapi({{"device.strid", "a"}, {"device.id", "ignored"}})},
      {"Mic A again", wasapi({{"device.id", "a"}})},
      {"Known by its element", wasapi({}), FixtureDevice::Element::capture, "elem-id"},
      {"No id anywhere", wasapi({}), FixtureDevice::Element::none},
      {"Other api", gst_structure_new("fixture-proplist", "device.api", G_TYPE_STRING, "alsa", "device.id",
                                      G_TYPE_STRING, "alsa-1", nullptr)},
      {"No properties", nullptr},
      {"Speakers", wasapi({{"device.id", "speakers"}}), FixtureDevice::Element::loopback, "speakers"},
      {"Default Audio Capture Device", wasapi({{"device.id", "c"}}), FixtureDevice::Element::capture, ""},
      {"Default Audio Render Device", wasapi({{"device.id", "speakers"}}), FixtureDevice::Element::capture, ""},
      {"Mic C", wasapi({{"wasapi2.device.id", "c"}})},
      {"Mic D", wrong_type_id},
      {"Empty id", wasapi({{"device.id", ""}}), FixtureDevice::Element::none},
      {"Mic E", number_default},
  });
  // The default capture entry isn't listed itself but marks "c", and "d" is marked by its own
  // property, so two defaults can stand side by side. The default render entry marks nothing. The
  // order is that of the devices.
  EXPECT_EQ(listed(), (std::vector<AudioInputDevice>{{"a", "Mic A", false},
                                                     {"elem-id", "Known by its element", false},
                                                     {"c", "Mic C", true},
                                                     {"d", "Mic D", true},
                                                     {"e", "Mic E", false}}));
}

TEST_F(FixtureDevices, WithoutAnyDefaultTheFirstIsTheDefault) {
  struct Case {
    const char* name;
    std::vector<FixtureDevice> devices;
    std::vector<AudioInputDevice> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no default anywhere",
                   {{"X", wasapi({{"device.id", "x"}})}, {"Y", wasapi({{"device.id", "y"}})}},
                   {{"x", "X", true}, {"y", "Y", false}}});
  // A default entry without an id points at no device, so the first device is marked, just as when
  // there is no such entry.
  cases.push_back({"default entry without an id",
                   {{"Default Audio Capture Device", wasapi({}), FixtureDevice::Element::none},
                    {"X", wasapi({{"device.id", "x"}})},
                    {"Y", wasapi({{"device.id", "y"}})}},
                   {{"x", "X", true}, {"y", "Y", false}}});
  // The first default entry names x and the second y; the later one replaces the earlier, so only
  // Y is marked.
  cases.push_back({"a later default entry wins",
                   {{"Default Audio Capture Device", wasapi({{"device.id", "x"}})},
                    {"Default Audio Capture Device", wasapi({{"device.id", "y"}})},
                    {"X", wasapi({{"device.id", "x"}})},
                    {"Y", wasapi({{"device.id", "y"}})}},
                   {{"x", "X", false}, {"y", "Y", true}}});
  // Neither entry is listed, so nothing remains for the first-is-default rule to mark and the list
  // stays empty.
  cases.push_back({"only the default entry and a loopback endpoint",
                   {{"Default Audio Capture Device", wasapi({{"device.id", "x"}})},
                    {"Speakers", wasapi({{"device.id", "speakers"}}), FixtureDevice::Element::loopback, "speakers"}},
                   {}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the devices are moved out of the case, which is why the loop takes a non-const
    // reference; the expected list is still whole for the comparison below.
    testing::set_fixture_devices(std::move(c.devices));
    EXPECT_EQ(listed(), c.expected);
  }
}

TEST_F(FixtureDevices, AMicrophoneWhoseDeviceMakesNoElement) {
  testing::set_fixture_devices({{"Broken Mic", wasapi({{"device.id", "broken"}}), FixtureDevice::Element::none}});
  // The device is listed because its properties give an id, so the failure shows only when its
  // source is made.
  ASSERT_EQ(listed().size(), 1u);
  Result<ElementRef> mic = make_mic_source("broken");
  ASSERT_FALSE(mic);
  // rfind with position 0 can match only at the start, so this tests the beginning of the text.
  EXPECT_EQ(mic.error().rfind("Failed to create mic element from device: ", 0), 0u) << mic.error();
  EXPECT_NE(mic.error().find("Failed to create element for device"), std::string::npos);
}

}  // namespace
}  // namespace kelvane
