// Statistics: the rate line's arithmetic and form, and what the counting probes count on real pads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <gio/gio.h>

#include "gst_test_helpers.hpp"
#include "gstreamer/stream_stats.hpp"
#include "output_capture.hpp"

namespace kelvane {
namespace {

TEST(RateLine, Format) {
  struct Case {
    const char* name;
    CounterSnapshot counts;
    double dt;
    const char* line;
  };
  // The counts run in the order source, encoder input, encoder output, payloader packets and
  // bytes, UDP packets and bytes. Rates divide by the interval: 437500 bytes in 1 s are 3.50 Mbps,
  // and 74 frames in 2.5 s are 29.6 fps. The tiny interval is raised to 0.001 s for the division,
  // so one frame gives 1000 fps, yet it is printed as it was, 0.00. In the last case 3.5 packets
  // round to 4 but 2.5 to 2, as ties go to the even number.
  const Case cases[] = {
      {"no flow", {}, 1.0,
       "[rate dt=1.00s] src=0.0fps  enc_in=0.0fps  enc=0.0fps  pay=0pkt/s (0.00Mbps)  udp=0pkt/s (0.00Mbps)"},
      {"one second of 30 fps", {30, 30, 30, 360, 437500, 360, 437500}, 1.0,
       "[rate dt=1.00s] src=30.0fps  enc_in=30.0fps  enc=30.0fps  pay=360pkt/s (3.50Mbps)  udp=360pkt/s (3.50Mbps)"},
      {"a late thread divides by 2.5", {75, 75, 74, 900, 2500000, 899, 2499000}, 2.5,
       "[rate dt=2.50s] src=30.0fps  enc_in=30.0fps  enc=29.6fps  pay=360pkt/s (8.00Mbps)  udp=360pkt/s (8.00Mbps)"},
      {"a tiny interval counts as a millisecond", {1, 0, 0, 0, 0, 0, 0}, 0.0000001,
       "[rate dt=0.00s] src=1000.0fps  enc_in=0.0fps  enc=0.0fps  pay=0pkt/s (0.00Mbps)  udp=0pkt/s (0.00Mbps)"},
      {"rounding of packets", {0, 0, 0, 7, 0, 5, 0}, 2.0,
       "[rate dt=2.00s] src=0.0fps  enc_in=0.0fps  enc=0.0fps  pay=4pkt/s (0.00Mbps)  udp=2pkt/s (0.00Mbps)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rate_line(c.counts, c.dt), c.line);
  }
}

// Takes twice in a row: the second snapshot must find zeros, so what one interval reported is not
// counted again in the next.
TEST(RateLine, TakingZeroesEveryCounter) {
  StreamCounters counters;
  counters.source_frames = 3;
  counters.udp_bytes = 99;
  CounterSnapshot taken = take_counters(counters);
  EXPECT_EQ(taken.source_frames, 3u);
  EXPECT_EQ(taken.udp_bytes, 99u);
  CounterSnapshot again = take_counters(counters);
  EXPECT_EQ(again.source_frames, 0u);
  EXPECT_EQ(again.udp_bytes, 0u);
}

// A linked pair of real pads: what is pushed on `src` passes the probes on its way to `sink`.
class PadPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensure_gstreamer(); }
  void SetUp() override {
    src_ = PadRef::borrow(gst_pad_new("src", GST_PAD_SRC));
    sink_ = PadRef::borrow(gst_pad_new("sink", GST_PAD_SINK));
    // A chain function owns the buffer it is given, so it has to release it even though it does
    // nothing else with it.
    gst_pad_set_chain_function(sink_.get(), [](GstPad*, GstObject*, GstBuffer* buffer) {
      gst_buffer_unref(buffer);
      return GST_FLOW_OK;
    });
    // Taking lists whole, as the elements on the counted pads do (no splitting into single buffers).
    gst_pad_set_chain_list_function(sink_.get(), [](GstPad*, GstObject*, GstBufferList* list) {
      gst_buffer_list_unref(list);
      return GST_FLOW_OK;
    });
    ASSERT_EQ(gst_pad_link(src_.get(), sink_.get()), GST_PAD_LINK_OK);
    // A pad that is not active refuses data as flushing, so both are activated before anything is
    // pushed.
    gst_pad_set_active(sink_.get(), TRUE);
    gst_pad_set_active(src_.get(), TRUE);
    // GStreamer expects stream-start, caps and segment in this order ahead of the first buffer.
    gst_pad_push_event(src_.get(), gst_event_new_stream_start("counters"));
    CapsPtr caps(gst_caps_new_empty_simple("application/x-rtp"));
    gst_pad_push_event(src_.get(), gst_event_new_caps(caps.get()));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(src_.get(), gst_event_new_segment(&segment));
  }
  void TearDown() override {
    // The pads may be gone already: a test can call this itself and then drop them, and the
    // framework calls it once more afterwards.
    if (src_) gst_pad_set_active(src_.get(), FALSE);
    if (sink_) gst_pad_set_active(sink_.get(), FALSE);
  }
  // The caller owns the list until it pushes it, which hands it over. The bytes are left unset,
  // since only number and size matter here.
  static GstBufferList* packets(int count, gsize size) {
    GstBufferList* list = gst_buffer_list_new();
    for (int i = 0; i < count; ++i) gst_buffer_list_add(list, gst_buffer_new_allocate(nullptr, size, nullptr));
    return list;
  }
  PadRef src_;
  PadRef sink_;
};

// Pushes a list and then a single buffer into a udpsink, and compares the counters with what a
// socket on the other end receives.
TEST(PacketProbe, CountsEveryPacketOfAListReachingTheRealUdpSink) {
  testing::ensure_gstreamer();
  // A local receiver, so the sink really sends.
  GError* error = nullptr;
  GSocket* receiver = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &error);
  ASSERT_NE(receiver, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system pick a free port, which is read back from the bound socket below.
  GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
  ASSERT_TRUE(g_socket_bind(receiver, any_port, TRUE, &error));
  GSocketAddress* bound = g_socket_get_local_address(receiver, &error);
  const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));

  ElementRef sink = make_element("udpsink", "rtp_sink");
  // Without `sync` the sink sends at once instead of waiting for the clock, and without `async`
  // its state change does not wait for a first buffer.
  g_object_set(sink.get(), "host", "127.0.0.1", "port", static_cast<gint>(port), "sync", FALSE, "async", FALSE,
               nullptr);
  ASSERT_NE(gst_element_set_state(sink.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  PadRef sink_pad = PadRef::adopt(gst_element_get_static_pad(sink.get(), "sink"));
  auto counters = std::make_shared<StreamCounters>();
  // The two member pointers choose which counters this probe adds to, so one function can serve
  // pads at different stages.
  add_count_packets_probe(sink_pad.get(), counters, &StreamCounters::udp_packets, &StreamCounters::udp_bytes);

  PadRef src = PadRef::borrow(gst_pad_new("src", GST_PAD_SRC));
  ASSERT_EQ(gst_pad_link(src.get(), sink_pad.get()), GST_PAD_LINK_OK);
  gst_pad_set_active(src.get(), TRUE);
  gst_pad_push_event(src.get(), gst_event_new_stream_start("counters"));
  CapsPtr caps(gst_caps_new_empty_simple("application/x-rtp"));
  gst_pad_push_event(src.get(), gst_event_new_caps(caps.get()));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(src.get(), gst_event_new_segment(&segment));

  GstBufferList* list = gst_buffer_list_new();
  for (int i = 0; i < 3; ++i) gst_buffer_list_add(list, gst_buffer_new_allocate(nullptr, 1200, nullptr));
  ASSERT_EQ(gst_pad_push_list(src.get(), list), GST_FLOW_OK);
  EXPECT_EQ(counters->udp_packets.load(), 3u);
  // Three packets of 1200 bytes each; the single buffer of 500 then brings the total to 4100.
  EXPECT_EQ(counters->udp_bytes.load(), 3600u);
  ASSERT_EQ(gst_pad_push(src.get(), gst_buffer_new_allocate(nullptr, 500, nullptr)), GST_FLOW_OK);
  EXPECT_EQ(counters->udp_packets.load(), 4u);
  EXPECT_EQ(counters->udp_bytes.load(), 4100u);
  // A counter that was not named to the probe stays untouched.
  EXPECT_EQ(counters->payloader_packets.load(), 0u);

  // And the four datagrams did leave.
  int received = 0;
  char datagram[2048];
  // Seconds for each receive: a lost datagram ends the loop and fails the count below, rather than
  // blocking the test for good.
  g_socket_set_timeout(receiver, 5);
  while (received < 4 && g_socket_receive(receiver, datagram, sizeof datagram, nullptr, nullptr) > 0) ++received;
  EXPECT_EQ(received, 4);

  gst_pad_set_active(src.get(), FALSE);
  gst_element_set_state(sink.get(), GST_STATE_NULL);
  g_object_unref(bound);
  g_object_unref(any_port);
  g_object_unref(loopback);
  g_object_unref(receiver);
}

// Two single buffers count and the list of four does not. This relies on the fixture's chain list
// function: without one, GStreamer would split the list on the sink pad into single buffers and
// the probe would see six.
TEST_F(PadPair, FrameProbeCountsBuffersButNotLists) {
  auto counters = std::make_shared<StreamCounters>();
  add_count_frames_probe(sink_.get(), counters, &StreamCounters::encoder_input_frames);
  ASSERT_EQ(gst_pad_push(src_.get(), gst_buffer_new_allocate(nullptr, 10, nullptr)), GST_FLOW_OK);
  ASSERT_EQ(gst_pad_push(src_.get(), gst_buffer_new_allocate(nullptr, 10, nullptr)), GST_FLOW_OK);
  ASSERT_EQ(gst_pad_push_list(src_.get(), packets(4, 10)), GST_FLOW_OK);
  EXPECT_EQ(counters->encoder_input_frames.load(), 2u);
}

TEST_F(PadPair, CountersOutliveTheStreamThatMadeThem) {
  auto counters = std::make_shared<StreamCounters>();
  add_count_frames_probe(sink_.get(), counters, &StreamCounters::source_frames);
  // Watches the counters without keeping them alive, so that expiry shows when the last owner has
  // let go.
  std::weak_ptr<StreamCounters> watched = counters;
  counters.reset();
  EXPECT_FALSE(watched.expired());  // the probe holds its own reference
  // Called early so that the pads are inactive before their references are dropped.
  TearDown();
  src_.reset();
  sink_.reset();
  EXPECT_TRUE(watched.expired());  // and lets go of it with the pad
}

// The logger may finish the sleep it is in, but on waking it must notice the flag before it writes
// another rate line.
TEST(StatsLogger, StopDuringTheSleepEndsWithoutAFurtherLine) {
  testing::ensure_gstreamer();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto counters = std::make_shared<StreamCounters>();
  ElementRef rtpbin = make_element("rtpbin");
  std::string err;
  {
    // Starts before the thread, so that its first line is caught as well.
    testing::OutputCapture capture;
    std::thread logger(stats_logger, stop, counters, rtpbin);
    ASSERT_TRUE(capture.wait_for_err("[rate dt=", std::chrono::seconds(10)));
    // The thread has just written its line and sleeps again: the flag is set during that sleep.
    const int lines_before_stop = testing::count_of(capture.err(), "[rate dt=");
    stop->store(true);
    // Joined while the capture is still active, so that the thread's parting message is in the
    // text copied next.
    logger.join();
    err = capture.err();
    EXPECT_EQ(testing::count_of(err, "[rate dt="), lines_before_stop);
  }
  EXPECT_EQ(testing::count_of(err, "[stats] logger thread exiting\n"), 1);
  // An rtpbin without sessions has no session to report.
  EXPECT_EQ(err.find("[rtpsession-0/video]"), std::string::npos);
}

}  // namespace
}  // namespace kelvane
