// Runs one pipeline and prints what it achieved: frames per second at the sink named "sink", CPU cores used
// by the process meanwhile, and, when an element is named "enc", the mean time a frame spends inside it.
// Usage: plugin_bench SECONDS "PIPELINE"  (SECONDS 0: run to end-of-stream). The first second is not counted.
// Output: one line "frames=N seconds=S fps=F cores=C latency_ms=L" (latency_ms=- without an "enc").
#include <gst/gst.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace {

constexpr int warm_up_seconds = 1;

std::atomic<unsigned long> frames{0};
std::mutex timing_mutex;
// Entry times in arrival order: the encoders measured here do not reorder, and some shift the timestamps
// they put out, so the n-th frame out is matched with the n-th frame in.
std::deque<std::chrono::steady_clock::time_point> entered;
double latency_sum_ms = 0;
unsigned long latency_count = 0;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

GstPadProbeReturn count_frame(GstPad*, GstPadProbeInfo*, gpointer) {
  ++frames;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn frame_in(GstPad*, GstPadProbeInfo*, gpointer) {
  std::lock_guard<std::mutex> lock(timing_mutex);
  entered.push_back(std::chrono::steady_clock::now());
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn frame_out(GstPad*, GstPadProbeInfo*, gpointer) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(timing_mutex);
  if (!entered.empty()) {
    latency_sum_ms += std::chrono::duration<double, std::milli>(now - entered.front()).count();
    ++latency_count;
    entered.pop_front();
  }
  return GST_PAD_PROBE_OK;
}

void add_probe(GstElement* element, const char* pad_name, GstPadProbeCallback callback) {
  GstPad* pad = gst_element_get_static_pad(element, pad_name);
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, nullptr, nullptr);
  gst_object_unref(pad);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SECONDS PIPELINE\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(argv[2], &error);
  if (error != nullptr) {
    std::fprintf(stderr, "cannot parse pipeline: %s\n", error->message);
    return 1;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  if (sink == nullptr) {
    std::fprintf(stderr, "the pipeline needs an element named sink\n");
    return 1;
  }
  add_probe(sink, "sink", count_frame);
  GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
  if (encoder != nullptr) {
    add_probe(encoder, "sink", frame_in);
    add_probe(encoder, "src", frame_out);
  }

  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  const auto stop_types = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
  // The first second (start-up, first allocations) is not measured.
  GstMessage* message = gst_bus_timed_pop_filtered(bus, warm_up_seconds * GST_SECOND, stop_types);
  const unsigned long frames_before = frames.load();
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(timing_mutex);
    latency_sum_ms = 0;
    latency_count = 0;
  }
  // A run to end-of-stream is still bounded: ten minutes at most.
  const GstClockTime wait =
      seconds > 0 ? static_cast<GstClockTime>((seconds - warm_up_seconds) * GST_SECOND) : 600 * GST_SECOND;
  if (message == nullptr) message = gst_bus_timed_pop_filtered(bus, wait, stop_types);
  const auto ended = std::chrono::steady_clock::now();
  const double cpu_after = cpu_seconds();
  int status = 0;
  if (message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* bus_error = nullptr;
    gst_message_parse_error(message, &bus_error, nullptr);
    std::fprintf(stderr, "error from %s: %s\n", GST_MESSAGE_SRC_NAME(message), bus_error->message);
    g_error_free(bus_error);
    status = 1;
  }
  if (message != nullptr) gst_message_unref(message);
  gst_element_set_state(pipeline, GST_STATE_NULL);

  const double wall = std::chrono::duration<double>(ended - started).count();
  const unsigned long count = frames.load() - frames_before;
  std::printf("frames=%lu seconds=%.2f fps=%.1f cores=%.2f latency_ms=", count, wall, count / wall,
              (cpu_after - cpu_before) / wall);
  if (latency_count > 0)
    std::printf("%.2f\n", latency_sum_ms / latency_count);
  else
    std::printf("-\n");
  gst_object_unref(bus);
  gst_object_unref(sink);
  if (encoder != nullptr) gst_object_unref(encoder);
  gst_object_unref(pipeline);
  return status;
}
