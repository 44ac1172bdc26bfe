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

GstClockTime to_clock(std::chrono::milliseconds duration) {
  return static_cast<GstClockTime>(duration.count()) * GST_MSECOND;
}

}  // namespace

const std::string& plugin_folder() { return folder(); }

void init_gstreamer_on_plugin_folder() {
  static std::string registry_dir;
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
  if (element != nullptr) gst_object_ref_sink(element);
  return ElementPtr(element);
}

GstStateChangeReturn set_state_and_wait(GstElement* element, GstState state, std::chrono::milliseconds timeout) {
  GstStateChangeReturn result = gst_element_set_state(element, state);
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
  GstMessage* message = gst_bus_timed_pop_filtered(bus.get(), to_clock(timeout), GST_MESSAGE_ERROR);
  if (message == nullptr) return std::nullopt;
  auto result = error_from(message);
  gst_message_unref(message);
  return result;
}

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

SamplePtr pull_sample(GstElement* appsink, std::chrono::milliseconds timeout) {
  return SamplePtr(gst_app_sink_try_pull_sample(GST_APP_SINK(appsink), to_clock(timeout)));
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
