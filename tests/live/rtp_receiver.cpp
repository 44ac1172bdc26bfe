/*
 * Receives one video and one audio RTP session on loopback, decodes them and records what arrives
 * for a test to inspect. Probes on the UDP sources log packets before rtpbin handles them, and
 * when rtpbin exposes a stream, a decoding branch is added whose sink is probed for colour, level
 * and sound. The probes run on streaming threads and write to one view under a mutex, while tests
 * read copies of it or poll until a condition holds. Ports are chosen at construction, so the
 * receiver must exist before the sender is given its arguments.
 */
#include "rtp_receiver.hpp"

#include <gio/gio.h>
#include <gst/net/gstnetaddressmeta.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cmath>

#include <stdexcept>
#include <thread>

namespace kelvane::testing {

namespace {

// Must match the port of the video RTCP udpsink in the pipeline text, as NACKs made by hand go to
// the same place.
constexpr int sender_video_rtcp_port = 5003;
constexpr int sender_audio_rtcp_port = 5005;
constexpr guint32 receiver_ssrc = 0x4242;
constexpr guint32 sent_video_ssrc = 2222;

// Each probe owns one of these on the heap and deletes it through its destroy callback; the
// receiver is only pointed to and must outlive the probes.
struct ProbeTarget {
  RtpReceiver* receiver;
  int which;  // 0 video, 1 audio
};

constexpr int nal_idr = 5;
constexpr int nal_stap_a = 24;
constexpr int nal_fu_a = 28;

// Whether an H.264 RTP payload holds an IDR picture: whole, in an aggregate, or as a fragment's start.
bool starts_key_frame(const guint8* payload, guint size) {
  if (size < 1) return false;
  // The low five bits of the first byte are the NAL unit type.
  const int type = payload[0] & 0x1f;
  if (type == nal_idr) return true;
  // In a fragment the second byte carries the start bit and the real type. 0x85 is the first piece
  // of an IDR picture and counts; 0x05 is a later piece and does not.
  if (type == nal_fu_a) return size >= 2 && (payload[1] & 0x80) != 0 && (payload[1] & 0x1f) == nal_idr;
  if (type == nal_stap_a) {
    // An aggregate is one header byte, then units that each follow a two-byte length. With a first
    // unit of 10 bytes, the offset goes from 1 to 13. The loop condition keeps the length and the
    // unit's first byte inside the payload, and a zero or overlong length ends the search.
    for (guint offset = 1; offset + 2 < size;) {
      const guint length = GST_READ_UINT16_BE(payload + offset);
      if (offset + 2 + length > size || length == 0) break;
      if ((payload[offset + 2] & 0x1f) == nal_idr) return true;
      offset += 2 + length;
    }
  }
  return false;
}

// The mean colour of a 32 x 32 box at the picture's centre, converted with the picture's own matrix.
void centre_colour(GstBuffer* buffer, GstCaps* caps, DecodedPicture& picture) {
  GstVideoInfo info;
  // On missing or non-YUV caps, or a failed map, the function returns early and the picture keeps
  // the colour it came with.
  if (caps == nullptr || !gst_video_info_from_caps(&info, caps) || !GST_VIDEO_INFO_IS_YUV(&info)) return;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return;
  const int box = 32;
  // For a 640 x 360 picture the box starts at 304, 164. In a picture smaller than the box the
  // start is held at 0 and the loops stop at the picture's edge.
  const int x0 = std::max(0, GST_VIDEO_INFO_WIDTH(&info) / 2 - box / 2);
  const int y0 = std::max(0, GST_VIDEO_INFO_HEIGHT(&info) / 2 - box / 2);
  double sum[3] = {0, 0, 0};
  int count = 0;
  for (int y = y0; y < y0 + box && y < GST_VIDEO_INFO_HEIGHT(&info); ++y) {
    for (int x = x0; x < x0 + box && x < GST_VIDEO_INFO_WIDTH(&info); ++x) {
      for (int c = 0; c < 3; ++c) {
        // Subsampled chroma planes are smaller, so the luma position is shifted down per
        // component: with 4:2:0, x 305 reads chroma column 152. The pixel stride also handles
        // formats that interleave the two chroma components.
        const int cx = x >> GST_VIDEO_FORMAT_INFO_W_SUB(info.finfo, c);
        const int cy = y >> GST_VIDEO_FORMAT_INFO_H_SUB(info.finfo, c);
        const auto* data = static_cast<const guint8*>(GST_VIDEO_FRAME_COMP_DATA(&frame, c));
        sum[c] += data[cy * GST_VIDEO_FRAME_COMP_STRIDE(&frame, c) + cx * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, c)];
      }
      ++count;
    }
  }
  gst_video_frame_unmap(&frame);
  if (count == 0) return;
  gdouble kr = 0.2126, kb = 0.0722;
  gst_video_color_matrix_get_Kr_Kb(info.colorimetry.matrix, &kr, &kb);
  const bool full = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
  // Limited range is stretched to full scale: luma 16 becomes 0 and 235 becomes 255, while chroma
  // 240 becomes 127.5 around zero.
  const double luma = full ? sum[0] / count : (sum[0] / count - 16.0) * 255.0 / 219.0;
  const double cb = full ? sum[1] / count - 128.0 : (sum[1] / count - 128.0) * 255.0 / 224.0;
  const double cr = full ? sum[2] / count - 128.0 : (sum[2] / count - 128.0) * 255.0 / 224.0;
  const double kg = 1.0 - kr - kb;
  const double r = luma + 2.0 * (1.0 - kr) * cr;
  const double b = luma + 2.0 * (1.0 - kb) * cb;
  // Green follows from luma being the weighted sum of the three colours, so red and blue have to
  // be computed first.
  const double g = (luma - kr * r - kb * b) / kg;
  // Rounding and averaging can push a colour slightly outside the range, so it is clamped before
  // it becomes an integer.
  auto clamp = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
  picture.red = clamp(r);
  picture.green = clamp(g);
  picture.blue = clamp(b);
}

// Root mean square of 16-bit interleaved samples, full scale 1.0.
double audio_rms(GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return 0;
  const auto* samples = reinterpret_cast<const gint16*>(map.data);
  const gsize count = map.size / sizeof(gint16);
  double sum = 0;
  for (gsize i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  gst_buffer_unmap(buffer, &map);
  // The channels are measured together. Samples that are all 16384 or -16384 give 0.5; an empty
  // buffer gives 0, as does one that cannot be mapped.
  return count > 0 ? std::sqrt(sum / count) / 32768.0 : 0;
}

// The decoder's 16-bit interleaved samples as a span of the stream's sound.
SoundSpan decoded_span(GstBuffer* buffer, GstCaps* caps) {
  int rate = 0, channels = 0;
  if (caps != nullptr) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "rate", &rate);
    gst_structure_get_int(s, "channels", &channels);
  }
  GstMapInfo map;
  // Without a usable rate and channel count the samples cannot be split into frames, so an empty
  // span is returned.
  if (rate <= 0 || channels <= 0 || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return SoundSpan{};
  const auto* samples = reinterpret_cast<const gint16*>(map.data);
  std::vector<float> interleaved(map.size / sizeof(gint16));
  for (std::size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = samples[i] / 32768.0f;
  gst_buffer_unmap(buffer, &map);
  // The length is passed in frames: 1920 stereo samples are 960 frames, or 20 ms at 48000 Hz.
  return sound_span(interleaved.data(), interleaved.size() / static_cast<std::size_t>(channels), channels, rate,
                    GST_BUFFER_PTS(buffer));
}

// The sources ask for port 0, which lets the system pick a free port, so the real number has to be
// read from the open socket. The property getter returns a reference that is released here.
std::uint16_t bound_port(GstElement* udpsrc) {
  GSocket* socket = nullptr;
  g_object_get(udpsrc, "used-socket", &socket, nullptr);
  if (socket == nullptr) throw std::runtime_error("receiver socket not bound");
  GSocketAddress* address = g_socket_get_local_address(socket, nullptr);
  const std::uint16_t port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
  g_object_unref(address);
  g_object_unref(socket);
  return port;
}

}  // namespace

// The order matters: build the pipeline, attach the probes, start it, then read the ports, which
// exist only once the sources have opened their sockets.
RtpReceiver::RtpReceiver(int jitter_ms) {
  GError* error = nullptr;
  // Session 0 is video and session 1 is audio, a numbering the callbacks rely on. No depayloader
  // is here because rtpbin adds its output pads when a stream arrives. The RTCP sinks use
  // async=false so that the start does not wait for a first report.
  const std::string description =
      "rtpbin name=rtpbin rtp-profile=avpf latency=" + std::to_string(jitter_ms) + " "
      "udpsrc name=video_rtp address=127.0.0.1 port=0 "
      "caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=100\" ! rtpbin.recv_rtp_sink_0 "
      "udpsrc name=video_rtcp address=127.0.0.1 port=0 ! rtpbin.recv_rtcp_sink_0 "
      "rtpbin.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=5003 sync=false async=false "
      "udpsrc name=audio_rtp address=127.0.0.1 port=0 "
      "caps=\"application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=96\" ! rtpbin.recv_rtp_sink_1 "
      "udpsrc name=audio_rtcp address=127.0.0.1 port=0 ! rtpbin.recv_rtcp_sink_1 "
      "rtpbin.send_rtcp_src_1 ! udpsink host=127.0.0.1 port=5005 sync=false async=false";
  pipeline_ = ElementRef::borrow(gst_parse_launch(description.c_str(), &error));
  // The parser can return a partly built pipeline along with an error, so the error is tested and
  // not the pointer.
  if (error != nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("receiver pipeline: " + message);
  }
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(pipeline_.get()), "rtpbin");
  g_signal_connect(rtpbin, "request-pt-map", G_CALLBACK(on_pt_map), this);
  g_signal_connect(rtpbin, "request-aux-receiver", G_CALLBACK(on_aux_receiver), this);
  g_signal_connect(rtpbin, "pad-added", G_CALLBACK(on_pad_added), this);
  gst_object_unref(rtpbin);

  const struct {
    const char* name;
    GstPadProbeCallback probe;
    int which;
  } taps[] = {{"video_rtp", on_rtp, 0}, {"audio_rtp", on_rtp, 1}, {"video_rtcp", on_rtcp, 0}, {"audio_rtcp", on_rtcp, 1}};
  // The probes are in place before the pipeline starts, so the first packet is seen. They sit
  // ahead of the jitter buffer and therefore record arrival order, with duplicates and
  // retransmissions included.
  for (const auto& tap : taps) {
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_.get()), tap.name);
    GstPad* pad = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, tap.probe, new ProbeTarget{this, tap.which},
                      [](gpointer data) { delete static_cast<ProbeTarget*>(data); });
    gst_object_unref(pad);
    gst_object_unref(source);
  }

  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    throw std::runtime_error("receiver pipeline does not start");
  // A state change may finish later, so this waits up to 5 seconds before the sockets are asked
  // for their ports.
  gst_element_get_state(pipeline_.get(), nullptr, nullptr, 5 * GST_SECOND);
  auto port_of = [this](const char* name) {
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_.get()), name);
    std::uint16_t port = bound_port(source);
    gst_object_unref(source);
    return port;
  };
  video_rtp_port_ = port_of("video_rtp");
  video_rtcp_port_ = port_of("video_rtcp");
  audio_rtp_port_ = port_of("audio_rtp");
  audio_rtcp_port_ = port_of("audio_rtcp");
}

RtpReceiver::~RtpReceiver() {
  // Streaming threads hold plain pointers to this object through the probes, so they must be
  // stopped before the mutex and view are destroyed.
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  gst_element_get_state(pipeline_.get(), nullptr, nullptr, 5 * GST_SECOND);
}

// Describes the receiver as the sender's destination: each port is one of this receiver's bound
// sockets.
StreamStartArgs RtpReceiver::start_args(const StreamQuality& quality) const {
  StreamStartArgs args;
  args.video_host = "127.0.0.1";
  args.video_rtp_port = video_rtp_port_;
  args.video_rtcp_port = video_rtcp_port_;
  args.audio_host = "127.0.0.1";
  args.audio_rtp_port = audio_rtp_port_;
  args.audio_rtcp_port = audio_rtcp_port_;
  args.quality = quality;
  return args;
}

ReceiverView RtpReceiver::view() const {
  // The caller gets a copy, so it can examine the lists without holding up the streaming threads.
  std::lock_guard<std::mutex> lock(mutex_);
  return view_;
}

bool RtpReceiver::wait_until(const std::function<bool(const ReceiverView&)>& done,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition runs on the caller's thread against a copy with no lock held, so it may call
    // view() itself. It is tested before the deadline, so even a zero timeout gets one check.
    if (done(view())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void RtpReceiver::keep_video_stream(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The path is read when rtpbin adds the video pad, so it must be set before the stream arrives;
  // a later change does not affect a branch already built.
  kept_video_path_ = path;
}

void RtpReceiver::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counters, sizes and lists all restart, but the running branches stay; the next decoded buffer
  // with caps fills the sizes in again.
  view_ = ReceiverView{};
}

void RtpReceiver::send_nack(std::uint16_t sequence) const {
  GstBuffer* buffer = gst_rtcp_buffer_new(1400);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
  GstRTCPPacket packet;
  // A compound RTCP packet has to begin with a report, so an otherwise empty receiver report goes
  // ahead of the NACK.
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet);
  gst_rtcp_packet_rr_set_ssrc(&packet, receiver_ssrc);
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RTPFB, &packet);
  gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_RTPFB_TYPE_NACK);
  gst_rtcp_packet_fb_set_sender_ssrc(&packet, receiver_ssrc);
  gst_rtcp_packet_fb_set_media_ssrc(&packet, sent_video_ssrc);
  // The length counts 32-bit words, so one word holds the lost sequence number and the bitmask of
  // following losses. Sequence 0x1234 is written as 12 34 00 00.
  gst_rtcp_packet_fb_set_fci_length(&packet, 1);
  guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
  GST_WRITE_UINT16_BE(fci, sequence);
  GST_WRITE_UINT16_BE(fci + 2, 0);  // no further lost packets
  // Unmapping trims the buffer from the 1400 bytes reserved to the bytes written, so it must
  // happen before the data is mapped for sending.
  gst_rtcp_buffer_unmap(&rtcp);

  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* target = g_inet_socket_address_new(loopback, sender_video_rtcp_port);
  g_socket_send_to(socket, target, reinterpret_cast<const gchar*>(map.data), map.size, nullptr, nullptr);
  g_object_unref(target);
  g_object_unref(loopback);
  g_object_unref(socket);
  gst_buffer_unmap(buffer, &map);
  gst_buffer_unref(buffer);
}

// Runs for each buffer leaving an RTP source and lets it pass on every path; one that does not map
// as RTP is not recorded.
GstPadProbeReturn RtpReceiver::on_rtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* target = static_cast<ProbeTarget*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
  ReceivedPacket packet{gst_rtp_buffer_get_payload_type(&rtp), gst_rtp_buffer_get_ssrc(&rtp),
                        gst_rtp_buffer_get_seq(&rtp), -1, std::chrono::steady_clock::now()};
  const auto* payload = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
  const guint payload_size = gst_rtp_buffer_get_payload_len(&rtp);
  // A retransmission puts the original sequence number in its first two payload bytes. The field
  // is filled for other packets too, so it has meaning only together with the retransmission
  // payload type.
  if (payload_size >= 2) packet.original_sequence = GST_READ_UINT16_BE(payload);
  packet.rtp_timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  packet.payload_bytes = payload_size;
  // Limited to payload type 100, because in a retransmission the two extra bytes would be taken
  // for the NAL header.
  if (target->which == 0 && packet.payload_type == 100) packet.starts_key_frame = starts_key_frame(payload, payload_size);
  gst_rtp_buffer_unmap(&rtp);
  // The lock is taken after parsing, so readers of the view wait only for the append.
  std::lock_guard<std::mutex> lock(target->receiver->mutex_);
  (target->which == 0 ? target->receiver->view_.video_packets : target->receiver->view_.audio_packets)
      .push_back(packet);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn RtpReceiver::on_rtcp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* target = static_cast<ProbeTarget*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // Port 0 and type -1 remain when the buffer has no sender address or no readable RTCP packet;
  // the arrival is recorded either way.
  RtcpArrival arrival{0, -1};
  if (GstNetAddressMeta* meta = gst_buffer_get_net_address_meta(buffer))
    arrival.source_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(meta->addr));
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) {
    GstRTCPPacket packet;
    if (gst_rtcp_buffer_get_first_packet(&rtcp, &packet)) arrival.first_packet_type = gst_rtcp_packet_get_type(&packet);
    gst_rtcp_buffer_unmap(&rtcp);
  }
  std::lock_guard<std::mutex> lock(target->receiver->mutex_);
  (target->which == 0 ? target->receiver->view_.video_rtcp : target->receiver->view_.audio_rtcp).push_back(arrival);
  return GST_PAD_PROBE_OK;
}

// Measures a decoded buffer as it reaches the sink. The sample work is done before the lock is
// taken, and the results are then stored under it.
GstPadProbeReturn RtpReceiver::on_decoded(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* target = static_cast<ProbeTarget*>(data);
  // Caps may be null, in which case the frame or buffer is still counted but its colour or sound
  // keeps its initial value.
  GstCaps* caps = gst_pad_get_current_caps(pad);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const auto now = std::chrono::steady_clock::now();
  DecodedPicture picture{now};
  AudioLevel level{now};
  SoundSpan span;
  if (target->which == 0) centre_colour(buffer, caps, picture);
  else {
    level.rms = audio_rms(buffer);
    span = decoded_span(buffer, caps);
  }
  std::lock_guard<std::mutex> lock(target->receiver->mutex_);
  ReceiverView& view = target->receiver->view_;
  const GstStructure* s = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
  if (target->which == 0) {
    ++view.decoded_video_frames;
    if (s != nullptr) {
      gst_structure_get_int(s, "width", &view.decoded_width);
      gst_structure_get_int(s, "height", &view.decoded_height);
    }
    // Taken from the view after its update, so a buffer without caps gets the last known size.
    picture.width = view.decoded_width;
    picture.height = view.decoded_height;
    view.pictures.push_back(picture);
  } else {
    view.audio_levels.push_back(level);
    view.sound.push_back(span);
    ++view.decoded_audio_buffers;
    if (s != nullptr) {
      gst_structure_get_int(s, "rate", &view.decoded_audio_rate);
      gst_structure_get_int(s, "channels", &view.decoded_audio_channels);
    }
  }
  // The structure read above belongs to the caps, so they are released last.
  if (caps != nullptr) gst_caps_unref(caps);
  return GST_PAD_PROBE_OK;
}

void RtpReceiver::on_pad_added(GstElement* rtpbin, GstPad* pad, gpointer data) {
  auto* receiver = static_cast<RtpReceiver*>(data);
  GCharPtr name(gst_pad_get_name(pad));
  const std::string pad_name = name.get();
  int which = -1;
  // Output pads are named by session, source and payload type, so the prefix tells video from
  // audio. Other pads, such as those for RTCP, match neither and are ignored.
  if (pad_name.rfind("recv_rtp_src_0_", 0) == 0) which = 0;
  else if (pad_name.rfind("recv_rtp_src_1_", 0) == 0) which = 1;
  if (which < 0) return;
  std::string chain = which == 0 ? "rtph264depay ! avdec_h264 ! fakesink name=decoded sync=false"
                                 : "rtpopusdepay ! opusdec ! fakesink name=decoded sync=false";
  std::string kept_path;
  {
    std::lock_guard<std::mutex> lock(receiver->mutex_);
    kept_path = receiver->kept_video_path_;
  }
  // The tee sends the same H.264 to the decoder and to a file. Each side needs its own queue, and
  // so its own thread, so that one does not block the other. The file sink is unbuffered so that
  // data reaches the file as it arrives.
  if (which == 0 && !kept_path.empty()) {
    // The path is placed inside quotes in the launch text, so quotes and backslashes in it are
    // escaped.
    GCharPtr location(g_strescape(kept_path.c_str(), nullptr));
    chain = "rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au ! tee name=kept "
            "kept. ! queue ! avdec_h264 ! fakesink name=decoded sync=false "
            "kept. ! queue ! filesink buffer-mode=unbuffered sync=false async=false location=\"" +
            std::string(location.get()) + "\"";
  }
  // TRUE exposes the unlinked input of the depayloader as the bin's own pad named "sink", which is
  // linked below.
  GstElement* branch = gst_parse_bin_from_description(chain.c_str(), TRUE, nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(branch), "decoded");
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, on_decoded, new ProbeTarget{receiver, which},
                    [](gpointer p) { delete static_cast<ProbeTarget*>(p); });
  gst_object_unref(sink_pad);
  gst_object_unref(sink);
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(rtpbin));
  gst_bin_add(GST_BIN(pipeline), branch);
  // A new element starts in the null state, where its pads refuse data. It is brought to the
  // pipeline's state before linking so that the first packets are accepted.
  gst_element_sync_state_with_parent(branch);
  GstPad* branch_sink = gst_element_get_static_pad(branch, "sink");
  gst_pad_link(pad, branch_sink);
  gst_object_unref(branch_sink);
  gst_object_unref(pipeline);
}

// rtpbin asks for caps by session and payload type to learn the clock rate and encoding. Type 101
// names 100 as the payload it repeats; an unknown pair gets null. The returned caps pass to the
// caller.
GstCaps* RtpReceiver::on_pt_map(GstElement*, guint session, guint pt, gpointer) {
  if (session == 0 && pt == 100)
    return gst_caps_from_string("application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=100");
  if (session == 0 && pt == 101)
    return gst_caps_from_string(
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=RTX,payload=101,apt=100");
  if (session == 1 && pt == 96)
    return gst_caps_from_string("application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=96");
  return nullptr;
}

GstElement* RtpReceiver::on_aux_receiver(GstElement*, guint session, gpointer) {
  if (session != 0) return nullptr;
  GstElement* rtx = gst_element_factory_make("rtprtxreceive", nullptr);
  // The map goes from the original payload type to its retransmission type, 100 to 101, and must
  // agree with the caps in on_pt_map.
  GstStructure* map = gst_structure_new("application/x-rtp-pt-map", "100", G_TYPE_UINT, 101u, nullptr);
  g_object_set(rtx, "payload-type-map", map, nullptr);
  gst_structure_free(map);
  GstElement* bin = gst_bin_new(nullptr);
  gst_bin_add(GST_BIN(bin), rtx);
  GstPad* sink = gst_element_get_static_pad(rtx, "sink");
  GstPad* src = gst_element_get_static_pad(rtx, "src");
  // rtpbin finds the pads of an auxiliary element by session number, hence the suffix 0. The ghost
  // pads keep their own hold on their targets, so the local references can be dropped.
  gst_element_add_pad(bin, gst_ghost_pad_new("sink_0", sink));
  gst_element_add_pad(bin, gst_ghost_pad_new("src_0", src));
  gst_object_unref(sink);
  gst_object_unref(src);
  return bin;
}

}  // namespace kelvane::testing
