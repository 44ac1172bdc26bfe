// Statistics of the live stream: buffer counts at five points of the video path, printed as rates once a
// second by the statistics thread together with the video RTP session's own statistics.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "gstreamer/gst_ptr.hpp"

namespace kelvane {

struct StreamCounters {
  std::atomic<std::uint64_t> source_frames{0};
  std::atomic<std::uint64_t> encoder_input_frames{0};
  std::atomic<std::uint64_t> encoder_output_frames{0};
  std::atomic<std::uint64_t> payloader_packets{0};
  std::atomic<std::uint64_t> payloader_bytes{0};
  std::atomic<std::uint64_t> udp_packets{0};
  std::atomic<std::uint64_t> udp_bytes{0};
};

// The seven counters as one second's statistics thread took them.
struct CounterSnapshot {
  std::uint64_t source_frames = 0;
  std::uint64_t encoder_input_frames = 0;
  std::uint64_t encoder_output_frames = 0;
  std::uint64_t payloader_packets = 0;
  std::uint64_t payloader_bytes = 0;
  std::uint64_t udp_packets = 0;
  std::uint64_t udp_bytes = 0;
};

// Takes each counter and zeroes it, one after the other in declaration order.
CounterSnapshot take_counters(StreamCounters& counters);

// "[rate dt=1.00s] src=30.0fps  enc_in=30.0fps  enc=30.0fps  pay=120pkt/s (3.50Mbps)  udp=120pkt/s (3.50Mbps)";
// `dt_seconds` below 0.001 counts as 0.001. Always in the C locale's notation.
std::string format_rate_line(const CounterSnapshot& counts, double dt_seconds);

// Number of buffers in the list and the sum of their sizes.
std::pair<std::uint64_t, std::uint64_t> count_buffer_list(GstBufferList* list);

// Buffer probes counting into `counters`: one per frame (buffers only) or packets and bytes (buffers and
// buffer lists). The probe keeps its own reference to the counters.
void add_count_frames_probe(GstPad* pad, std::shared_ptr<StreamCounters> counters,
                            std::atomic<std::uint64_t> StreamCounters::*frames);
void add_count_packets_probe(GstPad* pad, std::shared_ptr<StreamCounters> counters,
                             std::atomic<std::uint64_t> StreamCounters::*packets,
                             std::atomic<std::uint64_t> StreamCounters::*bytes);

// Downstream-event probes printing the caps the pad carries.
GstPadProbeReturn log_source_caps_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data);
GstPadProbeReturn log_payload_caps_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data);

// The statistics thread's body: a rate line and the RTP session line every second until `stop` is set,
// then "[stats] logger thread exiting".
void stats_logger(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<StreamCounters> counters,
                  ElementRef rtpbin);

}  // namespace kelvane
