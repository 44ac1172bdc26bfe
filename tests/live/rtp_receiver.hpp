// The media server's side of a live stream for tests, built from GStreamer's own RTP stack: UDP sources on
// loopback ports of its own, an AVPF rtpbin that unwraps retransmissions, H.264 and Opus decoders. It notes
// what arrives (payload types, SSRCs, sequence numbers, RTCP senders) and what decodes.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gstreamer/gst_ptr.hpp"
#include "sound_windows.hpp"
#include "support/stream_start_args.hpp"

namespace kelvane::testing {

struct ReceivedPacket {
  std::uint8_t payload_type;
  std::uint32_t ssrc;
  std::uint16_t sequence;
  // For a retransmission: the original sequence number in its first two payload bytes.
  int original_sequence = -1;
  std::chrono::steady_clock::time_point arrival;
  std::uint32_t rtp_timestamp = 0;
  std::size_t payload_bytes = 0;
  // An H.264 packet that carries an IDR picture or its first fragment.
  bool starts_key_frame = false;
};

// One decoded picture: its size and the mean colour of a small box at its centre (RGB, 0-255).
struct DecodedPicture {
  std::chrono::steady_clock::time_point arrival;
  int width = 0;
  int height = 0;
  int red = 0, green = 0, blue = 0;
};

// One decoded audio buffer and its level: the root mean square of its samples, 1.0 being full scale.
struct AudioLevel {
  std::chrono::steady_clock::time_point arrival;
  double rms = 0;
};

struct RtcpArrival {
  std::uint16_t source_port;
  int first_packet_type;  // 200 for a sender report
};

struct ReceiverView {
  std::vector<ReceivedPacket> video_packets;
  std::vector<ReceivedPacket> audio_packets;
  std::vector<RtcpArrival> video_rtcp;
  std::vector<RtcpArrival> audio_rtcp;
  int decoded_video_frames = 0;
  int decoded_width = 0;
  int decoded_height = 0;
  int decoded_audio_buffers = 0;
  int decoded_audio_rate = 0;
  int decoded_audio_channels = 0;
  std::vector<DecodedPicture> pictures;
  std::vector<AudioLevel> audio_levels;
  // The decoded sound on the stream's time line, buffer by buffer, with the strength of the test tones.
  std::vector<SoundSpan> sound;
};

class RtpReceiver {
 public:
  // `jitter_ms`: how long the receiver waits for a late packet before it gives it up.
  explicit RtpReceiver(int jitter_ms = 100);
  ~RtpReceiver();
  RtpReceiver(const RtpReceiver&) = delete;

  std::uint16_t video_rtp_port() const { return video_rtp_port_; }
  std::uint16_t video_rtcp_port() const { return video_rtcp_port_; }
  std::uint16_t audio_rtp_port() const { return audio_rtp_port_; }
  std::uint16_t audio_rtcp_port() const { return audio_rtcp_port_; }

  // Start arguments aimed at this receiver on 127.0.0.1, with the quality given.
  StreamStartArgs start_args(const StreamQuality& quality) const;

  // A copy of what has arrived so far.
  ReceiverView view() const;
  // Waits until `done` holds for what has arrived; false when the time ran out.
  bool wait_until(const std::function<bool(const ReceiverView&)>& done, std::chrono::milliseconds timeout) const;
  // Forgets what has arrived so far.
  void clear();
  // Writes the video as it arrives, an H.264 byte stream, to `path` too (for readers outside GStreamer). Takes
  // effect for a stream that starts after the call.
  void keep_video_stream(const std::string& path);

  // Sends an RTCP generic NACK for `sequence` of the video SSRC to the sender's local port 5003.
  void send_nack(std::uint16_t sequence) const;

 private:
  static GstPadProbeReturn on_rtp(GstPad*, GstPadProbeInfo*, gpointer);
  static GstPadProbeReturn on_rtcp(GstPad*, GstPadProbeInfo*, gpointer);
  static GstPadProbeReturn on_decoded(GstPad*, GstPadProbeInfo*, gpointer);
  static void on_pad_added(GstElement*, GstPad*, gpointer);
  static GstCaps* on_pt_map(GstElement*, guint session, guint pt, gpointer);
  static GstElement* on_aux_receiver(GstElement*, guint session, gpointer);

  ElementRef pipeline_;
  std::uint16_t video_rtp_port_ = 0;
  std::uint16_t video_rtcp_port_ = 0;
  std::uint16_t audio_rtp_port_ = 0;
  std::uint16_t audio_rtcp_port_ = 0;
  mutable std::mutex mutex_;
  ReceiverView view_;
  std::string kept_video_path_;
};

}  // namespace kelvane::testing
