// The sound stand-ins against a private PulseAudio server with null sinks and sine sources: what the device
// provider lists, what wasapi2src hears from an input and from an output's loopback, and how it fails.
#include <gst/audio/audio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>
#include <fstream>

#include "gst_test_support.hpp"
#include "support/child_process.hpp"
#include "support/sound_server.hpp"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

// Used both in the caps and to turn sample counts into time, so 4800 samples are 100 ms
// throughout.
constexpr int capture_rate = 48000;

// Strength of one frequency in a block of samples (Goertzel), as an amplitude of 0 to about 1.
double tone_amplitude(const std::vector<float>& samples, double frequency) {
  // The angle the tone advances per sample: 1000 Hz at 48000 samples per second is a 48th of a
  // turn.
  const double w = 2.0 * M_PI * frequency / capture_rate;
  const double coefficient = 2.0 * std::cos(w);
  double previous = 0, before = 0;
  for (float sample : samples) {
    double current = sample + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  // The squared strength at that frequency, independent of the tone's phase. Rounding can leave it
  // a hair below zero, which the max below keeps out of the square root.
  const double power = previous * previous + before * before - coefficient * previous * before;
  // A sine of amplitude A over N samples adds up to A * N / 2, so this factor gives A back. The
  // block must not be empty, as 0 / 0 is not a number; callers check the size first.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float sample : samples) sum += static_cast<double>(sample) * sample;
  return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

// wasapi2src with `properties`, brought to mono float at 48 kHz; `seconds` of sound after the first buffers.
struct Capture {
  // Starts as a failure, so a pipeline that could not be parsed looks to the callers like one that
  // did not start.
  GstStateChangeReturn started = GST_STATE_CHANGE_FAILURE;
  std::vector<float> samples;
  std::optional<BusError> error;
};

// Plays the source into a fakesink until enough samples are gathered, an error turns up or 15
// seconds have passed. It checks nothing itself: a short or failed capture comes back as it is,
// and the callers test `started`, `error` and the sample count before they measure.
Capture capture(const std::string& properties, double seconds = 0.5) {
  Capture result;
  ElementPtr pipeline = parse_pipeline("wasapi2src name=src " + properties +
                                       " ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,channels=1,rate=" +
                                       std::to_string(capture_rate) + " ! fakesink name=sink sync=false");
  if (!pipeline) return result;
  ElementPtr sink = element_by_name(pipeline.get(), "sink");
  SampleTap tap(sink.get(), 0);
  result.started = set_state_and_wait(pipeline.get(), GST_STATE_PLAYING);
  const size_t wanted = static_cast<size_t>(seconds * capture_rate);
  const size_t skipped = capture_rate / 10;  // the server's first moments may be filled in late
  // Counts across buffers, so the skipped part may end inside one. With buffers of 480 samples the
  // first ten are dropped.
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (result.samples.size() < wanted && std::chrono::steady_clock::now() < deadline) {
    SamplePtr sample = tap.pull(1s);
    if (!sample) {
      // A pull that brings nothing is not an error in itself: the loop ends only if the bus holds
      // one, otherwise it tries again until the deadline.
      if ((result.error = wait_for_error(pipeline.get(), 0ms))) break;
      continue;
    }
    std::vector<uint8_t> bytes = sample_bytes(sample.get());
    // The caps filter fixes mono F32LE, so every four bytes are one sample on a little-endian
    // machine.
    const auto* floats = reinterpret_cast<const float*>(bytes.data());
    for (size_t i = 0; i < bytes.size() / sizeof(float); ++i, ++seen)
      if (seen >= skipped) result.samples.push_back(floats[i]);
  }
  // Catches an error posted although enough samples came in. It has to be read before the change
  // to NULL, when a pipeline flushes its bus.
  if (!result.error) result.error = wait_for_error(pipeline.get(), 0ms);
  set_state_and_wait(pipeline.get(), GST_STATE_NULL);
  return result;
}

// The first five fields come from the device object, the two element_ fields from the source
// element it creates. That shows whether the entry also sets up a source that captures from the
// right place.
struct ListedDevice {
  std::string display_name;
  std::string device_class;
  std::string api;
  std::string id;
  // Empty when the device has no such property, which is how the tests tell the two "Default ..."
  // entries from real devices.
  std::optional<bool> is_default;
  bool element_loopback = false;
  std::optional<std::string> element_device;
};

std::vector<ListedDevice> listed_devices() {
  std::vector<ListedDevice> devices;
  GstPtr<GstDeviceMonitor> monitor(gst_device_monitor_new());
  CapsPtr caps(gst_caps_new_empty_simple("audio/x-raw"));
  // Asks for sources only; outputs still appear, because their loopback endpoints are offered as
  // sources.
  gst_device_monitor_add_filter(monitor.get(), "Audio/Source", caps.get());
  // A monitor that can't start gives an empty list, the same result as a server without devices.
  if (!gst_device_monitor_start(monitor.get())) return devices;
  GList* list = gst_device_monitor_get_devices(monitor.get());
  for (GList* item = list; item != nullptr; item = item->next) {
    GstDevice* device = GST_DEVICE(item->data);
    ListedDevice listed;
    // GStreamer hands out copies of both strings; they are freed once the std::string fields hold
    // the text.
    gchar* name = gst_device_get_display_name(device);
    gchar* device_class = gst_device_get_device_class(device);
    listed.display_name = name;
    listed.device_class = device_class;
    g_free(name);
    g_free(device_class);
    // The structure belongs to the caller, while the api and id strings point into it. They are
    // copied before it is freed.
    if (GstStructure* properties = gst_device_get_properties(device)) {
      if (const gchar* api = gst_structure_get_string(properties, "device.api")) listed.api = api;
      if (const gchar* id = gst_structure_get_string(properties, "device.id")) listed.id = id;
      gboolean is_default = FALSE;
      if (gst_structure_get_boolean(properties, "is-default", &is_default)) listed.is_default = is_default;
      gst_structure_free(properties);
    }
    if (GstElement* element = gst_device_create_element(device, nullptr)) {
      // A new element comes with a floating reference. Sinking it makes it a normal one, which the
      // unref below gives back.
      gst_object_ref_sink(element);
      gboolean loopback = FALSE;
      gchar* element_device = nullptr;
      g_object_get(element, "loopback", &loopback, "device", &element_device, nullptr);
      listed.element_loopback = loopback;
      // The property is null when the device sets no name on its element, and the field then stays
      // empty.
      if (element_device != nullptr) listed.element_device = element_device;
      g_free(element_device);
      gst_object_unref(element);
    }
    // Other providers may answer the same filter, so only entries that name this API are kept.
    if (listed.api == "wasapi2") devices.push_back(std::move(listed));
  }
  // Frees the list and also the reference held on each device.
  g_list_free_full(list, gst_object_unref);
  gst_device_monitor_stop(monitor.get());
  return devices;
}

class AudioCaptureTest : public ::testing::Test {
 protected:
  // Declared before use_, which is built from it and must be destroyed first. Each test gets its
  // own server, so devices added in one don't show up in another.
  PulseServer pulse_;
  PulseServer::Use use_{pulse_};
};

struct ExpectedDevice {
  const char* display_name;  // nullptr: the server's own description, not checked
  const char* id;
  bool loopback;
  // An empty value is an expectation too: the property must be missing, not merely false.
  std::optional<bool> is_default;
  std::optional<std::string> element_device;
};

TEST_F(AudioCaptureTest, DeviceProviderListsTheServersDevices) {
  pulse_.add_null_sink("speakers", "Speakers");
  pulse_.add_null_sink("headset", "Headset");
  pulse_.add_sine_source("mic_a", 440);
  int mic_b = pulse_.add_sine_source("mic_b", 880);
  // In both kinds the default is the device added second, so a provider that just took the first
  // one would fail.
  pulse_.set_default_sink("headset");
  pulse_.set_default_source("mic_b");

  const ExpectedDevice expected[] = {
      {"Default Audio Capture Device", "mic_b", false, std::nullopt, std::nullopt},
      {"Default Audio Render Device", "headset", true, std::nullopt, std::nullopt},
      {nullptr, "mic_a", false, false, "mic_a"},
      {nullptr, "mic_b", false, true, "mic_b"},
      {"Speakers", "speakers", true, false, "speakers"},
      {"Headset", "headset", true, true, "headset"},
  };
  std::vector<ListedDevice> devices = listed_devices();
  // Two inputs, two outputs and the two default entries make six. It stops the test on a mismatch
  // because the next lines index the list.
  ASSERT_EQ(devices.size(), std::size(expected));
  // The default entries come first, as the platform's provider lists them; the rest in any order.
  EXPECT_EQ(devices[0].display_name, "Default Audio Capture Device");
  EXPECT_EQ(devices[1].display_name, "Default Audio Render Device");
  for (const ExpectedDevice& e : expected) {
    SCOPED_TRACE(std::string(e.id) + (e.display_name ? std::string(" ") + e.display_name : ""));
    // The id alone is not enough: "mic_b" and "headset" are each listed twice, once as the default
    // entry and once as themselves. The display name tells them apart; where it isn't checked, the
    // presence of is-default does.
    auto found = std::find_if(devices.begin(), devices.end(), [&](const ListedDevice& d) {
      return d.id == e.id && d.element_loopback == e.loopback &&
             (e.display_name == nullptr ? d.is_default.has_value() : d.display_name == e.display_name);
    });
    ASSERT_NE(found, devices.end());
    EXPECT_EQ(found->device_class, "Audio/Source");
    EXPECT_EQ(found->is_default, e.is_default);
    // The default entries expect no name here: their element is left to follow the server's
    // default.
    EXPECT_EQ(found->element_device, e.element_device);
    EXPECT_FALSE(found->display_name.empty());
  }
  // An output's monitor is offered as that output's loopback endpoint only.
  for (const ListedDevice& d : devices) EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;

  // Nothing is cached: a device that goes away is no longer listed.
  pulse_.unload_module(mic_b);
  devices = listed_devices();
  for (const ListedDevice& d : devices) EXPECT_NE(d.id, "mic_b");
  const auto endpoints = std::count_if(devices.begin(), devices.end(), [](const ListedDevice& d) {
    return d.is_default.has_value();  // the devices themselves, not the default entries
  });
  // Of the four devices, mic_a, speakers and headset remain.
  EXPECT_EQ(endpoints, 3);
}

TEST_F(AudioCaptureTest, DeviceProviderWithoutServerListsNothing) {
  pulse_.add_sine_source("mic", 440);
  // The server is stopped after a device was added, so an empty list can't come from a server that
  // had nothing to offer.
  pulse_.stop();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(listed_devices().empty());
  // Starting the monitor and listing must both give up soon; waiting long for a server that is
  // gone counts as a failure.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Shared by the loopback and the input test. In the loopback test `absent` is only looked at when
// `present` is 0; the input test checks both.
struct ToneCase {
  const char* name;
  std::string properties;
  double present;  // the frequency that must be heard (0: silence expected)
  double absent;   // a frequency that must not be heard
};

TEST_F(AudioCaptureTest, LoopbackCapturesWhatIsPlayedIntoTheOutput) {
  pulse_.add_null_sink("speakers", "Speakers");
  pulse_.add_null_sink("headset", "Headset");
  pulse_.set_default_sink("speakers");
  // The tone goes into speakers alone, so headset is a running output with nothing to hear.
  pulse_.pactl({"load-module", "module-sine", "sink=speakers", "frequency=1000"});
  const ToneCase cases[] = {
      {"named output", "loopback=true device=speakers", 1000, 0},
      {"default output", "loopback=true low-latency=true", 1000, 0},
      {"silent output", "loopback=true device=headset", 0, 1000},
  };
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(c.name);
    Capture result = capture(c.properties);
    ASSERT_NE(result.started, GST_STATE_CHANGE_FAILURE);
    ASSERT_FALSE(result.error) << result.error->message;
    // Half of the 24000 samples asked for are enough to measure, which leaves room for a slow
    // machine.
    ASSERT_GE(result.samples.size(), static_cast<size_t>(capture_rate / 4));
    if (c.present > 0) {
      EXPECT_GT(tone_amplitude(result.samples, c.present), 0.05);
    } else {
      // The level rules out sound of any kind, the next check the tone leaking over from the other
      // output.
      EXPECT_LT(rms(result.samples), 0.001);
      EXPECT_LT(tone_amplitude(result.samples, c.absent), 0.001);
    }
  }
}

TEST_F(AudioCaptureTest, CaptureDeviceIsTheOneNamedOrTheDefault) {
  pulse_.add_sine_source("mic_a", 440);
  pulse_.add_sine_source("mic_b", 1200);
  // mic_b is made the default and the named case asks for mic_a, so neither case passes by taking
  // whichever input the other one uses.
  pulse_.set_default_source("mic_b");
  const ToneCase cases[] = {
      {"named input", "device=mic_a", 440, 1200},
      {"default input", "", 1200, 440},
  };
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(c.name);
    Capture result = capture(c.properties, 0.3);
    ASSERT_NE(result.started, GST_STATE_CHANGE_FAILURE);
    ASSERT_FALSE(result.error) << result.error->message;
    // At least 9600 samples tell frequencies about 5 Hz apart (48000 / 9600), far finer than the
    // 760 Hz between the two tones.
    ASSERT_GE(result.samples.size(), static_cast<size_t>(capture_rate / 5));
    EXPECT_GT(tone_amplitude(result.samples, c.present), 0.05);
    EXPECT_LT(tone_amplitude(result.samples, c.absent), 0.01);
  }
}

struct OpenFailureCase {
  const char* name;
  std::string properties;
  // The server is stopped for this case and not started again, so such a case has to stay last in
  // the table.
  bool server_gone;
  const char* message;
};

// The live stream's open test sets the source to READY alone and reads the bus when that fails.
TEST_F(AudioCaptureTest, UnreachableDevicesFailTheChangeToReadyWithABusError) {
  pulse_.add_null_sink("speakers", "Speakers");
  pulse_.add_sine_source("mic", 440);
  // The device "mic" exists, so "MIC" shows that names are matched by case. The last process case
  // gives no process id, and the error then speaks of process 0.
  const OpenFailureCase cases[] = {
      {"unknown input", "device=nope", false, "Capture device 'nope' was not found."},
      {"input named by a different case", "device=MIC", false, "Capture device 'MIC' was not found."},
      {"unknown output", "loopback=true device=nope", false, "Output device 'nope' was not found"},
      {"process that does not exist", "loopback=true loopback-mode=include-process-tree loopback-target-pid=4000000",
       false, "Process 4000000 does not exist."},
      {"process tree without a process", "loopback=true loopback-mode=exclude-process-tree", false,
       "Process 0 does not exist."},
      {"no sound server", "", true, "Could not connect to the sound server."},
  };
  for (const OpenFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.server_gone) pulse_.stop();
    ElementPtr pipeline = parse_pipeline("wasapi2src name=src " + c.properties + " ! fakesink");
    ElementPtr source = element_by_name(pipeline.get(), "src");
    auto started = std::chrono::steady_clock::now();
    // Only the source changes state, yet its error is read from the pipeline's bus, since a bin
    // passes on the messages of its children.
    EXPECT_EQ(gst_element_set_state(source.get(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    std::optional<BusError> error = wait_for_error(pipeline.get(), 2s);
    // Stops here when there is no error, because the next lines read its fields.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->source, "src");
    EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
    // Elements must be back in NULL before their last reference goes, also after a failed start.
    set_state_and_wait(pipeline.get(), GST_STATE_NULL);
  }
}

struct LossCase {
  const char* name;
  // False unloads only the output's module, so the server is still there but the device is not.
  bool stop_server;
};

TEST_F(AudioCaptureTest, LosingTheDeviceWhileCapturingIsABusError) {
  for (const LossCase c : {LossCase{"device unplugged", false}, LossCase{"server gone", true}}) {
    SCOPED_TRACE(c.name);
    // Each case ruins its server, so each brings its own instead of using the fixture's. `use`
    // comes after it and is therefore released first.
    std::optional<PulseServer> own;
    own.emplace();
    PulseServer::Use use(*own);
    int module = own->add_null_sink("speakers", "Speakers");
    ElementPtr pipeline = parse_pipeline("wasapi2src name=src loopback=true device=speakers ! fakesink name=sink");
    ElementPtr sink = element_by_name(pipeline.get(), "sink");
    SampleTap tap(sink.get());
    ASSERT_NE(set_state_and_wait(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // Waits for a first buffer, so the loss hits a running capture and not the opening of the
    // device, which the test above covers.
    ASSERT_TRUE(tap.pull(5s));
    if (c.stop_server)
      own->stop();
    else
      own->unload_module(module);
    // Both kinds of loss must lead to the same message, from the source element itself.
    std::optional<BusError> error = wait_for_error(pipeline.get(), 10s);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->source, "src");
    EXPECT_NE(error->message.find("stopped delivering sound"), std::string::npos) << error->message;
    set_state_and_wait(pipeline.get(), GST_STATE_NULL);
  }
}

// The live stream takes a failing audio source out of the playing pipeline; the video must go on, so the
// source never lends the pipeline its clock.
TEST_F(AudioCaptureTest, RemovingTheSourceWhilePlayingLeavesThePipelineClockRunning) {
  pulse_.add_null_sink("speakers", "Speakers");
  // Two chains that share a pipeline but are not linked. The video sink runs with sync=true, so it
  // waits on the pipeline's clock for each frame and stops counting if that clock stops.
  ElementPtr pipeline = parse_pipeline(
      "videotestsrc is-live=true ! video/x-raw,framerate=30/1,width=64,height=48 ! fakesink name=video sync=true "
      "wasapi2src name=system_audio_src loopback=true ! fakesink name=audio sync=true");
  ElementPtr video_sink = element_by_name(pipeline.get(), "video");
  SampleTap video(video_sink.get(), 0);
  ASSERT_NE(set_state_and_wait(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(video.pull(5s));
  GstPtr<GstClock> clock(gst_pipeline_get_clock(GST_PIPELINE(pipeline.get())));
  // Had the sound source provided the clock, the pipeline would have chosen that one over the
  // system clock.
  EXPECT_TRUE(GST_IS_SYSTEM_CLOCK(clock.get()));

  // These two pointers hold references of their own, so the elements outlive their removal from
  // the bin below.
  ElementPtr source = element_by_name(pipeline.get(), "system_audio_src");
  ElementPtr audio_sink = element_by_name(pipeline.get(), "audio");
  // Both elements are stopped while the pipeline keeps playing, and before they are taken out: an
  // element may not be disposed of while it still runs.
  gst_element_set_state(source.get(), GST_STATE_NULL);
  gst_element_set_state(audio_sink.get(), GST_STATE_NULL);
  gst_bin_remove_many(GST_BIN(pipeline.get()), source.get(), audio_sink.get(), nullptr);

  // Taken after the removal, so only frames that came through without the sound chain count.
  const size_t before = video.count();
  std::this_thread::sleep_for(1s);
  EXPECT_GE(video.count() - before, 10u);  // about 30 in a second; a stopped clock gives none
  set_state_and_wait(pipeline.get(), GST_STATE_NULL);
}

// A program of the test's own that plays a tone into an output for a while (pacat, a real client with its
// own process id), optionally started through a shell so that the player is a child of the named process.
class TonePlayer {
 public:
  TonePlayer(const PulseServer& pulse, const TempDir& dir, double frequency, const std::string& sink,
             bool through_shell) {
    // Named after the frequency, so two players with different tones can share a directory.
    const std::string file = dir.file("tone-" + std::to_string(static_cast<int>(frequency)) + ".raw");
    {
      // The inner block closes the file before the player starts, so the player finds all of it on
      // disk.
      std::ofstream out(file, std::ios::binary);
      // Twenty seconds of sound, 960000 samples, so the tone lasts through the captures made while
      // it plays.
      for (int i = 0; i < capture_rate * 20; ++i) {
        // The amplitude of 0.5 is what tone_amplitude should report, well above the 0.1 the
        // process tests ask for.
        const float sample = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * frequency * i / capture_rate));
        out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
      }
    }
    // A short buffer, as games and players ask for.
    std::vector<std::string> player = {"pacat", "--playback", "--device=" + sink, "--latency-msec=40",
                                       "--format=float32le", "--rate=" + std::to_string(capture_rate),
                                       "--channels=1", file};
    if (through_shell) {
      std::string command;
      // The words are joined without quotes, so neither the path nor the sink name may contain
      // spaces or characters special to the shell.
      for (const std::string& word : player) command += word + " ";
      // "; true" keeps the shell waiting for its child instead of replacing itself with it.
      player = {"sh", "-c", command + "; true"};
    }
    process_ = ChildProcess(player, pulse.client_environment(), dir.file("player.log"));
  }
  // The id of the process started here: with through_shell that is the shell, and the player is
  // its child.
  pid_t pid() const { return process_.pid(); }

 private:
  ChildProcess process_;
};

// Waits until the server lists `count` playback streams.
bool wait_for_playback_streams(const PulseServer& pulse, size_t count) {
  // A hundred tries with 100 ms between them: ten seconds, plus the time the pactl calls take.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string listing = pulse.pactl({"list", "short", "sink-inputs"});
    // The short listing has one line per stream, so line breaks are counted. More streams than
    // asked for also pass.
    if (static_cast<size_t>(std::count(listing.begin(), listing.end(), '\n')) >= count) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

struct ProcessCase {
  const char* name;
  const char* mode;
  bool target_first;  // the process named is the first player (else the second, through its shell)
  double heard;
  // 0 marks the whole-system case, where the test expects both tones instead of one missing.
  double not_heard;
};

TEST_F(AudioCaptureTest, LoopbackOfAProcessTreeHearsOnlyThatTree) {
  pulse_.add_null_sink("speakers", "Speakers");
  TempDir dir("kelvane-tones");
  // The two players differ in tone and in how they start. Naming the second one's shell only works
  // if the source follows a process down to its children.
  TonePlayer first(pulse_, dir, 500, "speakers", false);
  TonePlayer second(pulse_, dir, 1500, "speakers", true);
  ASSERT_TRUE(wait_for_playback_streams(pulse_, 2));
  // A fresh server takes a moment before the output renders in short blocks: wait until it plays.
  bool playing = false;
  // Up to ten short captures of the whole output, stopping at the first with a clear 500 Hz tone.
  // Without this a slow start of the server would look like a failure of the process filter.
  for (int attempt = 0; attempt < 10 && !playing; ++attempt) {
    Capture whole = capture("loopback=true device=speakers", 0.3);
    playing = !whole.samples.empty() && tone_amplitude(whole.samples, 500) > 0.1;
  }
  ASSERT_TRUE(playing);
  const ProcessCase cases[] = {
      {"include the player", "include-process-tree", true, 500, 1500},
      {"include the shell, whose child plays", "include-process-tree", false, 1500, 500},
      {"exclude the player", "exclude-process-tree", true, 1500, 500},
      {"whole system", "default", true, 500, 0},
  };
  for (const ProcessCase& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t target = c.target_first ? first.pid() : second.pid();
    // The streams are found and joined within a moment; the last half second is what counts.
    Capture result = capture(std::string("loopback=true loopback-mode=") + c.mode +
                                 " loopback-target-pid=" + std::to_string(target),
                             2.0);
    ASSERT_NE(result.started, GST_STATE_CHANGE_FAILURE);
    ASSERT_FALSE(result.error) << result.error->message;
    // One second must be there, so cutting back to the last half second below never reaches before
    // the start.
    ASSERT_GE(result.samples.size(), static_cast<size_t>(capture_rate));
    // Of the two seconds asked for, 96000 samples, the last 24000 are kept.
    result.samples.erase(result.samples.begin(), result.samples.end() - capture_rate / 2);
    EXPECT_GT(tone_amplitude(result.samples, c.heard), 0.1);
    // The missing tone must stay below 0.01 where the heard one is above 0.1, so a faint mix of
    // both fails.
    if (c.not_heard > 0) {
      EXPECT_LT(tone_amplitude(result.samples, c.not_heard), 0.01);
    } else {
      EXPECT_GT(tone_amplitude(result.samples, 1500), 0.1);  // the whole system: both tones
    }
  }
}

TEST_F(AudioCaptureTest, ProcessLoopbackIsSilentUntilTheProcessPlaysAndThenHearsIt) {
  pulse_.add_null_sink("speakers", "Speakers");
  TempDir dir("kelvane-tones");
  // A shell that waits a moment before its child starts to play.
  const std::string player = "pacat --playback --device=speakers --latency-msec=40 --format=float32le --rate=48000 "
                             "--channels=1 ";
  // After the sleep the shell starts two players: one sends silence in the background, the other
  // the tone. The tree thus has two streams, and the tone must still come through.
  ChildProcess shell({"sh", "-c", "sleep 1.5; " + player + "/dev/zero & " + player + dir.file("tone.raw") + "; true"},
                     pulse_.client_environment(), dir.file("player.log"));
  {
    // Written while the shell is in its 1.5 s sleep, so the file has to be complete before that
    // ends.
    std::ofstream out(dir.file("tone.raw"), std::ios::binary);
    for (int i = 0; i < capture_rate * 20; ++i) {
      const float sample = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 700.0 * i / capture_rate));
      out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
    }
  }
  // The target is the shell, which exists from the start, so the source opens although nothing in
  // its tree plays yet.
  ElementPtr pipeline = parse_pipeline("wasapi2src name=src loopback=true loopback-mode=include-process-tree "
                                       "loopback-target-pid=" + std::to_string(shell.pid()) +
                                       " ! audioconvert ! audio/x-raw,format=F32LE,channels=1,rate=48000 ! "
                                       "fakesink name=sink sync=false");
  ElementPtr sink = element_by_name(pipeline.get(), "sink");
  SampleTap tap(sink.get(), 0);
  ASSERT_NE(set_state_and_wait(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // Stream time: the first second is before the child plays (it waits 1.5 s); a fresh server takes up to
  // two seconds more before an output renders in short blocks; 4.5 to 5 s is well after.
  std::vector<float> samples;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // Wants five seconds of sound, 240000 samples, in at most 15 seconds. Nothing is skipped here,
  // so a sample's index divided by the rate is its stream time. That only works if the source
  // sends silence while the process is quiet.
  while (std::chrono::steady_clock::now() < deadline && samples.size() < static_cast<size_t>(capture_rate * 5)) {
    SamplePtr sample = tap.pull(1s);
    if (!sample) continue;
    std::vector<uint8_t> bytes = sample_bytes(sample.get());
    const auto* floats = reinterpret_cast<const float*>(bytes.data());
    samples.insert(samples.end(), floats, floats + bytes.size() / sizeof(float));
  }
  ASSERT_GE(samples.size(), static_cast<size_t>(capture_rate * 5));
  // From 0.2 to 1 s, samples 9600 to 48000. The first moments are left out, and the end lies half
  // a second before the child starts.
  std::vector<float> before(samples.begin() + capture_rate / 5, samples.begin() + capture_rate);
  // From 4.5 to 5 s, samples 216000 to 240000, which is why the size is checked first.
  std::vector<float> after(samples.begin() + capture_rate * 9 / 2, samples.begin() + capture_rate * 5);
  // Silence at the start must not have been reported as an error. The bus is read before the
  // change to NULL empties it.
  EXPECT_FALSE(wait_for_error(pipeline.get(), 0ms).has_value());
  set_state_and_wait(pipeline.get(), GST_STATE_NULL);
  EXPECT_LT(rms(before), 0.001);
  EXPECT_GT(tone_amplitude(after, 700), 0.1);
}

TEST_F(AudioCaptureTest, LowLatencyReadsInShorterPeriods) {
  pulse_.add_null_sink("speakers", "Speakers");
  std::map<bool, GstClockTime> durations;
  for (bool low_latency : {false, true}) {
    // The fakesink follows the source directly, so the duration read below is that of a buffer as
    // the source made it.
    ElementPtr pipeline = parse_pipeline(std::string("wasapi2src loopback=true low-latency=") +
                                         (low_latency ? "true" : "false") + " ! fakesink name=sink sync=false");
    ElementPtr sink = element_by_name(pipeline.get(), "sink");
    SampleTap tap(sink.get());
    ASSERT_NE(set_state_and_wait(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    SamplePtr sample = tap.pull(5s);
    ASSERT_TRUE(sample);
    // One buffer per mode is enough, since its length shows the period the source reads in.
    durations[low_latency] = GST_BUFFER_DURATION(gst_sample_get_buffer(sample.get()));
    set_state_and_wait(pipeline.get(), GST_STATE_NULL);
  }
  // The limits, at most 6 ms against at least 9 ms, don't overlap, so a source that ignored
  // low-latency would fail one of them.
  EXPECT_LE(durations[true], 6 * GST_MSECOND);
  EXPECT_GE(durations[false], 9 * GST_MSECOND);
}

}  // namespace
}  // namespace kelvane::testing
