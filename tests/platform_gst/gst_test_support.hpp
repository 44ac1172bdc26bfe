// What the stand-in plugin's tests share: GStreamer started on the program's own plugin folder (as the
// program's set-up does), owning handles, and bounded waits on pipelines and buses.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) gst_object_unref(object);
  }
};
template <typename T>
using GstPtr = std::unique_ptr<T, ObjectUnref>;
using ElementPtr = GstPtr<GstElement>;

struct CapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps != nullptr) gst_caps_unref(caps);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

struct SampleUnref {
  void operator()(GstSample* sample) const {
    if (sample != nullptr) gst_sample_unref(sample);
  }
};
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;

// Points GStreamer at the build's plugin folder only (system paths emptied, a registry of our own in a
// temporary folder) and initialises it. Called once by the test executable's main.
void init_gstreamer_on_plugin_folder();
const std::string& plugin_folder();

// A pipeline from a gst-launch description; fails the test when it does not parse.
ElementPtr parse_pipeline(const std::string& description);
ElementPtr element_by_name(GstElement* bin, const char* name);
ElementPtr make_element(const char* factory, const char* name = nullptr);

struct BusError {
  std::string source;  // name of the element that posted it
  std::string message;
  std::string debug;
};

// Sets the state and waits for it (at most `timeout`); gives the change's result.
GstStateChangeReturn set_state_and_wait(GstElement* element, GstState state,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The first error on the pipeline's bus within `timeout`.
std::optional<BusError> wait_for_error(GstElement* pipeline, std::chrono::milliseconds timeout);
// Waits for end-of-stream; an error ends the wait too and is given back in `error`.
bool wait_for_eos(GstElement* pipeline, std::chrono::milliseconds timeout, std::optional<BusError>* error = nullptr);

// Collects what reaches a sink's pad (the program's folder has no appsink): the latest `depth` samples,
// older ones dropped, each with the caps in force.
class SampleTap {
 public:
  explicit SampleTap(GstElement* sink, size_t depth = 2);
  ~SampleTap();
  SampleTap(const SampleTap&) = delete;
  // The oldest sample kept, or nothing within `timeout`.
  SamplePtr pull(std::chrono::milliseconds timeout);
  // Every sample so far (none dropped when depth is 0).
  size_t count() const;

 private:
  static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  GstPtr<GstPad> pad_;
  gulong probe_ = 0;
  size_t depth_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<SamplePtr> samples_;
  size_t count_ = 0;
};
// Width and height of a sample's video caps.
std::pair<int, int> sample_size(GstSample* sample);
// The bytes of a sample's buffer.
std::vector<uint8_t> sample_bytes(GstSample* sample);

}  // namespace kelvane::testing
