// The program's plugin folder: with the system plugin paths emptied, GStreamer finds every factory the
// pipelines create there, and the folder holds nothing it does not need.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "support/child_process.hpp"

namespace kelvane {
namespace {

const std::string plugin_dir = KELVANE_TEST_PLUGIN_DIR;

// The factories of the media pipelines that this platform's GStreamer provides itself.
const char* const system_factories[] = {
    "rtpbin",      "rtprtxsend",   "rtph264pay",  "rtpopuspay",    "udpsink",       "udpsrc",
    "videotestsrc", "videoconvert", "videoscale",  "videorate",     "videocrop",     "capsfilter",
    "tee",         "queue",        "valve",       "x264enc",       "h264parse",     "opusenc",
    "audiotestsrc", "audioconvert", "audioresample", "audiomixer",  "voaacenc",      "avenc_aac",
    "aacparse",    "mp4mux",       "filesrc",     "filesink",      "decodebin",     "jpegenc",
    "fakesink",    "gdkpixbufoverlay",
    // What decodebin and the discoverer need for the files the program opens.
    "typefind", "qtdemux", "matroskademux", "avdec_h264", "avdec_aac", "opusdec", "vp9dec",
};

std::set<std::string> listed_factories() {
  testing::TempDir registry("kelvane-registry");
  std::string out = testing::run_and_capture(
      {"gst-inspect-1.0"}, nullptr,
      {{"GST_PLUGIN_PATH", plugin_dir}, {"GST_PLUGIN_SYSTEM_PATH_1_0", ""}, {"GST_PLUGIN_SYSTEM_PATH", ""},
       {"GST_REGISTRY_1_0", registry.file("registry.bin")}});
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  // Lines read "plugin:  factory: description".
  while (std::getline(lines, line)) {
    auto first = line.find(": ");
    if (first == std::string::npos) continue;
    auto second = line.find(": ", first + 2);
    if (second == std::string::npos) continue;
    std::string name = line.substr(first + 2, second - first - 2);
    name.erase(0, name.find_first_not_of(' '));
    names.insert(name);
  }
  return names;
}

TEST(PluginFolder, EveryFactoryIsFoundWithTheSystemPathsEmptied) {
  std::set<std::string> names = listed_factories();
  for (const char* factory : system_factories) EXPECT_TRUE(names.count(factory)) << factory;
  // The desktop's own picture capture is not in the folder. The sound server's elements and the automatic
  // sinks are: the web view's process inherits the program's plugin paths, and its microphone level and its
  // clip player need them (the program's own sound goes through the stand-in alone).
  for (const char* absent : {"ximagesrc", "v4l2src"}) EXPECT_FALSE(names.count(absent)) << absent;
  for (const char* present : {"pulsesrc", "pulsesink", "autoaudiosink", "appsink"}) EXPECT_TRUE(names.count(present)) << present;
}

TEST(PluginFolder, HoldsOnlyPluginFiles) {
  for (const auto& entry : std::filesystem::directory_iterator(plugin_dir)) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(name.rfind("libgst", 0), 0u) << name;
    EXPECT_EQ(entry.path().extension(), ".so") << name;
  }
}

}  // namespace
}  // namespace kelvane
