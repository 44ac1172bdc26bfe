/*
 * Pad probes on the streaming threads add to shared atomic counters, and one logging thread drains
 * them about once a second and prints the rates. Each probe holds the counters through its own
 * shared pointer, so a probe and the logger can end in either order. Draining resets the counts,
 * so a single reader must own it: a second one would split the numbers between them. The caps
 * probes stand apart from this and only print the formats that pass a pad.
 */
#include "gstreamer/stream_stats.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "gstreamer/diagnostics.hpp"

namespace kelvane {

namespace {

constexpr std::chrono::seconds stats_interval{1};
// Floor for the divisor in format_rate_line, so two clock readings at the same instant cannot
// cause a division by zero.
constexpr double shortest_interval_seconds = 0.001;
constexpr guint video_session = 0;

// Fixed-point text with `decimals` digits after the point, independent of the process's locale.
std::string fixed(double value, int decimals) {
  // to_chars writes no terminating zero, so the string's length comes from the returned end
  // pointer.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

// Decimal megabits, not binary: 437500 bytes give 3.5.
double megabits(std::uint64_t bytes) { return static_cast<double>(bytes) * 8.0 / 1000000.0; }

// `frames` points into the object that `counters` keeps alive, so the two must stay together for
// as long as the probe exists.
struct FrameProbeData {
  std::shared_ptr<StreamCounters> counters;
  std::atomic<std::uint64_t>* frames;
};

struct PacketProbeData {
  std::shared_ptr<StreamCounters> counters;
  std::atomic<std::uint64_t>* packets;
  std::atomic<std::uint64_t>* bytes;
};

// Runs on the pad's streaming thread for each buffer, hence one relaxed add: the count orders no
// other data.
GstPadProbeReturn count_frames_probe(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0)
    static_cast<FrameProbeData*>(user_data)->frames->fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn count_packets_probe(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
  auto* data = static_cast<PacketProbeData*>(user_data);
  // The info's data pointer is a buffer or a list depending on the type bits, so they are tested
  // before either accessor is used.
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    data->packets->fetch_add(1, std::memory_order_relaxed);
    data->bytes->fetch_add(gst_buffer_get_size(buffer), std::memory_order_relaxed);
  } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    auto [packets, bytes] = count_buffer_list(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    data->packets->fetch_add(packets, std::memory_order_relaxed);
    data->bytes->fetch_add(bytes, std::memory_order_relaxed);
  }
  return GST_PAD_PROBE_OK;
}

// GStreamer calls this when the probe goes away. It hands back an untyped pointer, so T must be
// the type that was allocated for that probe.
template <typename T>
void delete_probe_data(gpointer data) {
  delete static_cast<T*>(data);
}

GstPadProbeReturn log_caps_event(GstPadProbeInfo* info, const char* prefix) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  // The caps still belong to the event and are not released here.
  gst_event_parse_caps(event, &caps);
  GCharPtr text(gst_caps_to_string(caps));
  write_stdout_line(std::string(prefix) + (text ? text.get() : ""));
  return GST_PAD_PROBE_OK;
}

void log_session_stats(GstElement* rtpbin) {
  GObject* session = nullptr;
  // The signal returns a reference of our own, dropped at the end; it stays null when the session
  // does not exist.
  g_signal_emit_by_name(rtpbin, "get-internal-session", video_session, &session);
  if (session == nullptr) return;
  GstStructure* stats = nullptr;
  // Reading the property yields a copy of the structure, which must be freed here.
  g_object_get(session, "stats", &stats, nullptr);
  if (stats != nullptr) {
    GCharPtr text(gst_structure_to_string(stats));
    write_stderr_line(std::string("[rtpsession-0/video] ") + (text ? text.get() : ""));
    gst_structure_free(stats);
  }
  g_object_unref(session);
}

}  // namespace

// Each exchange reads and zeroes in one step, so a buffer counted meanwhile lands in the next
// interval instead of being lost. The snapshot as a whole is not atomic: a packet may fall in one
// interval and its bytes in the next.
CounterSnapshot take_counters(StreamCounters& c) {
  CounterSnapshot s;
  s.source_frames = c.source_frames.exchange(0);
  s.encoder_input_frames = c.encoder_input_frames.exchange(0);
  s.encoder_output_frames = c.encoder_output_frames.exchange(0);
  s.payloader_packets = c.payloader_packets.exchange(0);
  s.payloader_bytes = c.payloader_bytes.exchange(0);
  s.udp_packets = c.udp_packets.exchange(0);
  s.udp_bytes = c.udp_bytes.exchange(0);
  return s;
}

std::string format_rate_line(const CounterSnapshot& c, double dt_seconds) {
  const double dt = std::max(dt_seconds, shortest_interval_seconds);
  auto rate = [dt](std::uint64_t count) { return static_cast<double>(count) / dt; };
  return "[rate dt=" + fixed(dt, 2) + "s] src=" + fixed(rate(c.source_frames), 1) +
         "fps  enc_in=" + fixed(rate(c.encoder_input_frames), 1) + "fps  enc=" + fixed(rate(c.encoder_output_frames), 1) +
         "fps  pay=" + fixed(rate(c.payloader_packets), 0) + "pkt/s (" + fixed(megabits(c.payloader_bytes) / dt, 2) +
         "Mbps)  udp=" + fixed(rate(c.udp_packets), 0) + "pkt/s (" + fixed(megabits(c.udp_bytes) / dt, 2) + "Mbps)";
}

std::pair<std::uint64_t, std::uint64_t> count_buffer_list(GstBufferList* list) {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  const guint length = gst_buffer_list_length(list);
  for (guint i = 0; i < length; ++i) {
    packets += 1;
    bytes += gst_buffer_get_size(gst_buffer_list_get(list, i));
  }
  return {packets, bytes};
}

void add_count_frames_probe(GstPad* pad, std::shared_ptr<StreamCounters> counters,
                            std::atomic<std::uint64_t> StreamCounters::*frames) {
  // The member pointer selects the counter, and its address is resolved once here so the probe
  // needs no lookup. The pad's probe owns the allocation from the next call on.
  auto* data = new FrameProbeData{counters, &((*counters).*frames)};
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_frames_probe, data, delete_probe_data<FrameProbeData>);
}

void add_count_packets_probe(GstPad* pad, std::shared_ptr<StreamCounters> counters,
                             std::atomic<std::uint64_t> StreamCounters::*packets,
                             std::atomic<std::uint64_t> StreamCounters::*bytes) {
  auto* data = new PacketProbeData{counters, &((*counters).*packets), &((*counters).*bytes)};
  // Both types are in the mask because packets may travel singly or grouped in a list; with
  // buffers alone, lists would go uncounted.
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    count_packets_probe, data, delete_probe_data<PacketProbeData>);
}

// Reads the probe's data as an event, so it must be installed with an event mask.
GstPadProbeReturn log_source_caps_probe(GstPad*, GstPadProbeInfo* info, gpointer) {
  return log_caps_event(info, "Caps event at src: ");
}

GstPadProbeReturn log_payload_caps_probe(GstPad*, GstPadProbeInfo* info, gpointer) {
  return log_caps_event(info, "RTP Payload caps: ");
}

void stats_logger(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<StreamCounters> counters,
                  ElementRef rtpbin) {
  using clock = std::chrono::steady_clock;
  clock::time_point previous = clock::now();
  for (;;) {
    // The flag is tested on both sides of the sleep: a stop set beforehand skips the wait, and one
    // set during it suppresses a last line. Stopping can therefore take up to about a second to be
    // noticed.
    if (stop->load()) break;
    std::this_thread::sleep_for(stats_interval);
    if (stop->load()) break;
    // The elapsed time is measured, since the sleep may overrun and the printing adds to it.
    const clock::time_point now = clock::now();
    const double dt = std::chrono::duration<double>(now - previous).count();
    write_stderr_line(format_rate_line(take_counters(*counters), dt));
    log_session_stats(rtpbin.get());
    // Uses the time taken before the printing, so the intervals join without gaps.
    previous = now;
  }
  write_stderr_line("[stats] logger thread exiting");
}

}  // namespace kelvane
