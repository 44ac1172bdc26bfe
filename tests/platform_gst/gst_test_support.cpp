/*
 * Starts GStreamer on a single plugin folder and gives tests owning handles, state changes and bus
 * waits with a time limit, and a tap on a sink's pad. init_gstreamer_on_plugin_folder has to run
 * before the other GStreamer helpers, because gst_init reads the environment it prepares. Buffers
 * cross threads in SampleTap: on_buffer runs on a streaming thread and queues samples under the
 * mutex, while pull waits on the condition variable in the test's thread. The bus waits consume
 * messages, so a message taken by one wait is gone for the next.
 */
#include "gst_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kelvane::testing {

namespace {

std::string& folder() {
  static std::string path = KELVANE_TEST_PLUGIN_DIR;
  return path;
}

// Converts to nanoseconds, so 250 ms gives 250,000,000. The cast is to an unsigned type, so the
// duration must not be negative.
GstClockTime to_clock(std::chrono::milliseconds duration) {
  return static_cast<GstClockTime>(duration.count()) * GST_MSECOND;
}

}  // namespace

const std::string& plugin_folder() { return folder(); }

void init_gstreamer_on_plugin_folder() {
  // Static because the exit handler below captures nothing and still needs the path.
  static std::string registry_dir;
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/kelvane-gst-registry-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  registry_dir = pattern;
  ::setenv("GST_PLUGIN_PATH", folder().c_str(), 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
  ::setenv("GST_PLUGIN_SYSTEM_PATH", "", 1);
  ::setenv("GST_REGISTRY_1_0", (registry_dir + "/registry.bin").c_str(), 1);
  // Scanning in-process keeps a failing plugin's message in this test's output.
  ::setenv("GST_REGISTRY_FORK", "no", 1);
  gst_init(nullptr, nullptr);
  // Registered after registry_dir is constructed, so it runs before that string is destroyed. The
  // error_code overload keeps a failed removal from throwing during exit.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(registry_dir, ignored);
  });
}

ElementPtr parse_pipeline(const std::string& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    std::string message = error->message;
    g_error_free(error);
    // The parser can return a partly built pipeline along with an error, and that reference must
    // be released too.
    if (pipeline != nullptr) gst_object_unref(pipeline);
    ADD_FAILURE() << "cannot parse \"" << description << "\": " << message;
    return nullptr;
  }
  return ElementPtr(pipeline);
}

ElementPtr element_by_name(GstElement* bin, const char* name) {
  return ElementPtr(gst_bin_get_by_name(GST_BIN(bin), name));
}

ElementPtr make_element(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  // The factory returns a floating reference; sinking it makes the handle a real owner. An unknown
  // factory yields an empty handle.
  if (element != nullptr) gst_object_ref_sink(element);
  return ElementPtr(element);
}

GstStateChangeReturn set_state_and_wait(GstElement* element, GstState state, std::chrono::milliseconds timeout) {
  GstStateChangeReturn result = gst_element_set_state(element, state);
  // If the timeout runs out first, the result is still GST_STATE_CHANGE_ASYNC.
  if (result == GST_STATE_CHANGE_ASYNC) result = gst_element_get_state(element, nullptr, nullptr, to_clock(timeout));
  return result;
}

static std::optional<BusError> error_from(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  BusError result{GST_MESSAGE_SRC_NAME(message) != nullptr ? GST_MESSAGE_SRC_NAME(message) : "",
                  error != nullptr ? error->message : "", debug != nullptr ? debug : ""};
  if (error != nullptr) g_error_free(error);
  g_free(debug);
  return result;
}

std::optional<BusError> wait_for_error(GstElement* pipeline, std::chrono::milliseconds timeout) {
  GstPtr<GstBus> bus(gst_element_get_bus(pipeline));
  // Messages of other types met on the way are discarded, including an end-of-stream.
  GstMessage* message = gst_bus_timed_pop_filtered(bus.get(), to_clock(timeout), GST_MESSAGE_ERROR);
  if (message == nullptr) return std::nullopt;
  auto result = error_from(message);
  gst_message_unref(message);
  return result;
}

// False means either a time-out or an error; `error` is written only in the second case.
bool wait_for_eos(GstElement* pipeline, std::chrono::milliseconds timeout, std::optional<BusError>* error) {
  GstPtr<GstBus> bus(gst_element_get_bus(pipeline));
  GstMessage* message = gst_bus_timed_pop_filtered(bus.get(), to_clock(timeout),
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (message == nullptr) return false;
  const bool eos = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (!eos && error != nullptr) *error = error_from(message);
  gst_message_unref(message);
  return eos;
}

SampleTap::SampleTap(GstElement* sink, size_t depth) : pad_(gst_element_get_static_pad(sink, "sink")), depth_(depth) {
  // The probe keeps a raw `this`, so the destructor has to remove it. Without a sink pad nothing
  // is collected.
  if (pad_) probe_ = gst_pad_add_probe(pad_.get(), GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
}

SampleTap::~SampleTap() {
  if (pad_ && probe_ != 0) gst_pad_remove_probe(pad_.get(), probe_);
}

GstPadProbeReturn SampleTap::on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<SampleTap*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  SamplePtr sample(gst_sample_new(GST_PAD_PROBE_INFO_BUFFER(info), caps, nullptr, nullptr));
  // The sample holds its own reference to the caps, so the one obtained here is released.
  if (caps != nullptr) gst_caps_unref(caps);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->samples_.push_back(std::move(sample));
    ++self->count_;
    // With depth 2, a third unread sample pushes out the first while count_ still reaches 3.
    if (self->depth_ > 0 && self->samples_.size() > self->depth_) self->samples_.pop_front();
  }
  self->arrived_.notify_all();
  return GST_PAD_PROBE_OK;
}

SamplePtr SampleTap::pull(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before waiting, so a zero timeout simply polls the queue.
  if (!arrived_.wait_for(lock, timeout, [this] { return !samples_.empty(); })) return nullptr;
  SamplePtr sample = std::move(samples_.front());
  samples_.pop_front();
  return sample;
}

size_t SampleTap::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::pair<int, int> sample_size(GstSample* sample) {
  GstStructure* structure = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  int width = 0, height = 0;
  gst_structure_get_int(structure, "width", &width);
  gst_structure_get_int(structure, "height", &height);
  return {width, height};
}

std::vector<uint8_t> sample_bytes(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  std::vector<uint8_t> bytes(gst_buffer_get_size(buffer));
  gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
  return bytes;
}

}  // namespace kelvane::testing
