/*
 * Builds the live stream and sets it running: screen frames are encoded to H.264, system audio,
 * mixed with a microphone when one is available, to Opus, and one rtpbin sends both over UDP,
 * video as session 0 and audio as session 1. start_stream_pipeline logs around
 * build_stream_pipeline, which keeps the stream state locked while it stops the old stream, makes
 * and sets the elements, adds them to the pipeline, links them, and then tests the audio and
 * starts. A failure on the video side ends the build, while a microphone or audio host that fails
 * costs only sound. StreamState receives the new stream as the last step, so it never holds a
 * half-built one.
 */
#include "gstreamer/stream_pipeline.hpp"

#include <gio/gio.h>
#include <gst/rtp/rtp.h>

#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "gstreamer/capture_source.hpp"
#include "gstreamer/audio_inputs.hpp"
#include "gstreamer/diagnostics.hpp"
#include "gstreamer/element_links.hpp"
#include "gstreamer/element_props.hpp"
#include "gstreamer/gst_setup.hpp"
#include "gstreamer/h264_encoder.hpp"
#include "gstreamer/preview_branch.hpp"
#include "gstreamer/rtx_sender.hpp"
#include "gstreamer/stream_bus_watch.hpp"
#include "gstreamer/stream_state.hpp"
#include "gstreamer/stream_stats.hpp"
#include "gstreamer/stream_stop.hpp"
#include "support/debug_form.hpp"

namespace kelvane {

namespace {

// The audio's RTP identity, set on rtpopuspay. A receiver set up for these two values no longer
// matches the stream when they change on this side alone.
constexpr unsigned audio_payload_type = 96;
constexpr unsigned audio_ssrc = 1111;
// Largest RTP packet in bytes, for video and audio alike. Against the usual 1500-byte Ethernet
// limit it leaves 100 bytes for the headers around it, so packets need not be fragmented.
constexpr unsigned rtp_mtu = 1400;
// Bits per second, so 128 kbit/s.
constexpr int opus_bitrate = 128000;
constexpr int opus_packet_loss_percentage = 5;
// Both mixer times are in nanoseconds: timestamps may drift 200 ms before the mixer realigns an
// input, and it waits up to 100 ms extra for late sound.
constexpr std::uint64_t mixer_alignment_threshold_ns = 200000000;
constexpr std::uint64_t mixer_latency_ns = 100000000;
// Socket buffers in bytes: 4 MiB for each video sink, 1 MiB for incoming video RTCP and 256 KiB
// for each audio socket.
constexpr int video_sink_buffer_bytes = 4194304;
constexpr int video_rtcp_source_buffer_bytes = 1048576;
constexpr int audio_socket_buffer_bytes = 262144;

constexpr const char* arrow = " \xE2\x86\x92 ";  // U+2192 between blanks

// One element the build makes from a factory, with the text that ends the build when it cannot be made.
struct Made {
  // Where make_all puts the element; the slot must outlive the call.
  ElementRef* element;
  const char* factory;
  // Must be unique within the pipeline, and for audio elements must match AUDIO_CHAIN_ELEMENTS,
  // because disable_audio_chain finds what to remove by name.
  const char* name;
  const char* failure;
};

// Works in table order and stops at the first element that cannot be made. Slots filled before
// that stay filled and are released with the struct that owns them.
Status make_all(std::initializer_list<Made> table) {
  for (const Made& made : table) {
    *made.element = make_element(made.factory, made.name);
    if (!*made.element) return make_error(made.failure);
  }
  return Status();
}

// Success passes through unchanged. A failure gets the prefix in front, so the caller's text says
// which link broke and the inner text says why.
Status with_prefix(const Status& status, const std::string& prefix) {
  if (status) return status;
  return make_error(prefix + status.error());
}

// Used for the RTP and the RTCP sinks of both sessions.
void set_udp_sink(GstElement* sink, const std::string& host, std::uint16_t port, int buffer_size) {
  set_string(sink, "host", host);
  set_int(sink, "port", port);
  // Packets leave as soon as they arrive instead of waiting for their time on the pipeline clock,
  // which would add delay to a live stream.
  set_bool(sink, "sync", false);
  // The sink does not hold up the pipeline's state change until a first buffer comes. An RTCP sink
  // may see none for a while, and the start would wait for it.
  set_bool(sink, "async", false);
  set_int(sink, "buffer-size", buffer_size);
}

void set_udp_source(GstElement* source, int port, int buffer_size) {
  set_int(source, "port", port);
  set_int(source, "buffer-size", buffer_size);
}

// RTCP to the media server leaves from the socket on which its RTCP arrives.
Status share_rtcp_socket(GstElement* rtcp_src, GstElement* rtcp_sink, const char* failure) {
  // udpsrc opens its socket on the way to READY; before that, "used-socket" has nothing to give.
  if (gst_element_set_state(rtcp_src, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return make_error(std::string(failure) + "StateChangeError");
  GSocket* socket = nullptr;
  g_object_get(rtcp_src, "used-socket", &socket, nullptr);
  // The socket still belongs to the source, which goes on receiving on it, so the sink is told not
  // to close it when it stops.
  g_object_set(rtcp_sink, "socket", socket, "close-socket", FALSE, nullptr);
  // g_object_get handed out a reference of its own, which is given back here.
  if (socket != nullptr) g_object_unref(socket);
  return Status();
}

// Works for pads that exist from the element's creation. A missing pad means no probe and no
// error, as these probes only observe the stream.
void add_pad_probe(GstElement* element, const char* pad_name, GstPadProbeType type, GstPadProbeCallback callback) {
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(element, pad_name));
  if (pad) gst_pad_add_probe(pad.get(), type, callback, nullptr, nullptr);
}

// The pointer to member picks the counter to raise, so one helper serves the source, the encoder's
// input and its output. As with add_pad_probe, a missing pad is passed over.
void add_frames_probe(GstElement* element, const char* pad_name, const std::shared_ptr<StreamCounters>& counters,
                      std::atomic<std::uint64_t> StreamCounters::*frames) {
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(element, pad_name));
  if (pad) add_count_frames_probe(pad.get(), counters, frames);
}

void add_packets_probe(GstElement* element, const char* pad_name, const std::shared_ptr<StreamCounters>& counters,
                       std::atomic<std::uint64_t> StreamCounters::*packets,
                       std::atomic<std::uint64_t> StreamCounters::*bytes) {
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(element, pad_name));
  if (pad) add_count_packets_probe(pad.get(), counters, packets, bytes);
}

// The mixer's inputs exist only once requested, so the caller requests the pad and passes it in.
// Both error texts come from the caller, which keeps system audio and microphone apart in the
// message.
Status link_into_mixer(GstElement* from, GstPad* mixer_pad, const char* missing_pad, const char* failure) {
  PadRef src = PadRef::adopt(gst_element_get_static_pad(from, "src"));
  if (!src) return make_error(missing_pad);
  GstPadLinkReturn result = gst_pad_link(src.get(), mixer_pad);
  if (result != GST_PAD_LINK_OK) return make_error(std::string(failure) + pad_link_result_name(result));
  return Status();
}

// Why `host` cannot be sent to: empty, or a name the resolver does not know; nothing for an address or a name
// it resolves. The UDP sinks resolve the name themselves and send nothing at all when that fails, so the
// lookup is made here, where it can still be said. Whatever the resolver takes, the sinks take too.
std::optional<std::string> unreachable_host(const std::string& host) {
  if (host.empty()) return std::string("not an IP address or host name");
  // A literal address needs no lookup, so it passes without touching the resolver.
  if (g_hostname_is_ip_address(host.c_str())) return std::nullopt;
  GResolver* resolver = g_resolver_get_default();
  GError* raw_error = nullptr;
  // Blocks the calling thread until the resolver answers; no cancellable is passed. On failure the
  // list is null and the reason is in the error.
  GList* addresses = g_resolver_lookup_by_name(resolver, host.c_str(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  g_resolver_free_addresses(addresses);
  // g_resolver_get_default returns a reference that the caller has to give back.
  g_object_unref(resolver);
  if (error) return std::string(error->message);
  return std::nullopt;
}

// Shared by the video check, which ends the start with this text, and the audio check, which only
// logs it and goes on without sound.
std::string invalid_host_text(const char* what, const std::string& host, const std::string& reason) {
  return std::string("Invalid ") + what + " host " + string_literal(host) + ": " + reason;
}

// Zero is the one value to refuse: the 16-bit type already bounds the port at 65535.
Status check_port(const char* what, std::uint16_t port) {
  if (port == 0) return make_error(std::string("Invalid ") + what + " port 0");
  return Status();
}

std::string request_line(const StreamStartArgs& a) {
  const std::optional<std::string> monitor =
      a.monitor_index ? std::optional<std::string>(std::to_string(*a.monitor_index)) : std::nullopt;
  return "video " + a.video_host + ":" + std::to_string(a.video_rtp_port) + "/" + std::to_string(a.video_rtcp_port) +
         "  audio " + a.audio_host + ":" + std::to_string(a.audio_rtp_port) + "/" +
         std::to_string(a.audio_rtcp_port) + "  monitor_index=" + debug_optional_raw(monitor) +
         " mic_enabled=" + (a.mic_enabled ? "true" : "false") + " mic_device=" + debug_optional(a.mic_device_id) +
         " mic_initially_muted=" + (a.mic_initially_muted ? "true" : "false");
}

// Every element the build makes, under the names later operations find them by.
struct LiveElements {
  ElementRef rtpbin, source, videoconvert, videoscale, capsfilter, videoenc, h264_capsfilter, rtph264pay, rtp_sink,
      rtcp_sink, rtcp_src, system_audio_src, audioconvert, audioresample, opus_capsfilter, opusenc, rtpopuspay,
      audio_rtp_sink, audio_rtcp_sink, audio_rtcp_src, sys_audio_caps, audio_mixer, video_tee, queue_main, h264_tee,
      queue_rtp, audio_tee;
  // Empty when no microphone was asked for or its branch could not be built. link_audio chooses
  // its layout by this, and audio_mixer is made only when it is set.
  std::optional<MicBranch> mic;
};

// Links from the source towards the network: source, video_tee, queue_main, the convert and encode
// chain, h264_tee, queue_rtp, rtph264pay, rtpbin, sinks. Elements can be linked only inside a
// common bin, so the caller must have added them first. The first link that fails ends the
// function, and the links already made go with the pipeline.
Status link_video(GstElement* pipeline, LiveElements& e, const std::string& source_factory,
                  const StreamQuality& quality) {
  const std::string to = arrow;
  if (Status s = with_prefix(link_chain({e.source.get(), e.video_tee.get()}), "Failed to link src" + to + "tee: "); !s)
    return s;
  if (Status s = with_prefix(link_chain({e.video_tee.get(), e.queue_main.get()}), "Failed to link tee" + to + "queue_main: ");
      !s)
    return s;
  // videoconvert, videoscale and capsfilter are not yet in the pipeline at this point: the
  // caller's add_all leaves them out, and the pipeline is passed along with the chain.
  VideoChainElements chain{e.queue_main.get(), e.videoconvert.get(), e.videoscale.get(),
                           e.capsfilter.get(), e.videoenc.get(),   e.h264_capsfilter.get()};
  if (Status s = build_video_convert_chain(pipeline, source_factory, quality, chain); !s) return s;
  if (Status s = with_prefix(link_chain({e.h264_capsfilter.get(), e.h264_tee.get()}),
                             "Failed to link h264_capsfilter" + to + "h264_tee: ");
      !s)
    return s;
  if (Status s = with_prefix(link_chain({e.h264_tee.get(), e.queue_rtp.get()}), "Failed to link h264_tee" + to + "queue_rtp: ");
      !s)
    return s;
  if (Status s = with_prefix(link_chain({e.queue_rtp.get(), e.rtph264pay.get()}),
                             "Failed to link queue_rtp" + to + "rtph264pay: ");
      !s)
    return s;

  // The preview is given video_tee, where frames are not yet encoded. No status is read from it,
  // so the stream's build does not depend on it.
  attach_preview_branch(pipeline, e.video_tee.get(), source_factory);
  add_pad_probe(e.rtph264pay.get(), "src", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, log_payload_caps_probe);

  // Asking for send_rtp_sink_0 makes rtpbin request session 0's retransmission sender, on this thread.
  if (Status s = with_prefix(link_named_pads(e.rtph264pay.get(), "src", e.rtpbin.get(), "send_rtp_sink_0"),
                             "Failed to link rtph264pay to rtpbin: ");
      !s)
    return s;
  // rtpbin creates send_rtp_src_0 only in answer to the request for send_rtp_sink_0, so this link
  // has to come after the one above.
  if (Status s = with_prefix(link_named_pads(e.rtpbin.get(), "send_rtp_src_0", e.rtp_sink.get(), "sink"),
                             "Failed to link rtpbin to rtp_sink: ");
      !s)
    return s;
  if (Status s = with_prefix(link_named_pads(e.rtpbin.get(), "send_rtcp_src_0", e.rtcp_sink.get(), "sink"),
                             "Failed to link rtpbin to rtcp_sink: ");
      !s)
    return s;
  // The way back from the receiver: its reports and its requests for lost packets enter session 0
  // here.
  return with_prefix(link_named_pads(e.rtcp_src.get(), "src", e.rtpbin.get(), "recv_rtcp_sink_0"),
                     "Failed to link rtcp_src to rtpbin: ");
}

// There are two layouts up to audio_tee. With a microphone, system audio and microphone each run
// through their own converters into audio_mixer; without one, system audio goes straight to
// audio_tee and no mixer exists.
Status link_audio(GstElement* pipeline, LiveElements& e) {
  if (e.mic) {
    if (Status s = with_prefix(link_chain({e.system_audio_src.get(), e.audioconvert.get(), e.audioresample.get(),
                                           e.sys_audio_caps.get()}),
                               "Failed to link system audio chain: ");
        !s)
      return s;
    if (Status s = with_prefix(link_chain({e.mic->mic_src.get(), e.mic->convert.get(), e.mic->resample.get(),
                                           e.mic->caps.get(), e.mic->valve.get()}),
                               "Failed to link mic audio chain: ");
        !s)
      return s;
    // Each request on the "sink_%u" template makes a new mixer input, first the system audio's,
    // then the microphone's. drop_mic_branch later finds the microphone's input as the peer of
    // mic_valve and releases it.
    PadRef system_input = PadRef::adopt(gst_element_request_pad_simple(e.audio_mixer.get(), "sink_%u"));
    if (!system_input) return make_error("audiomixer refused sink request for system audio");
    PadRef mic_input = PadRef::adopt(gst_element_request_pad_simple(e.audio_mixer.get(), "sink_%u"));
    if (!mic_input) return make_error("audiomixer refused sink request for mic");
    if (Status s = link_into_mixer(e.sys_audio_caps.get(), system_input.get(), "sys_audio_caps has no src pad",
                                   "Failed to link system audio into mixer: ");
        !s)
      return s;
    if (Status s = link_into_mixer(e.mic->valve.get(), mic_input.get(), "mic_valve has no src pad",
                                   "Failed to link mic into mixer: ");
        !s)
      return s;
    // Only the mixed layout needs this second converter. The mix is fixed to F32LE, which need not
    // be what the encoder takes; without a microphone the caps leave the sample format open, and
    // the converter ahead of them can meet the encoder's choice.
    ElementRef mixer_out = make_element("audioconvert", "mixer_out_convert");
    if (!mixer_out) return make_error("Failed to create mixer_out_convert");
    if (!gst_bin_add(GST_BIN(pipeline), mixer_out.get())) return make_error("Failed to add mixer_out_convert to pipeline");
    if (Status s = with_prefix(link_chain({e.audio_mixer.get(), mixer_out.get(), e.audio_tee.get()}),
                               "Failed to link mixer to audio_tee: ");
        !s)
      return s;
  } else {
    if (Status s = with_prefix(link_chain({e.system_audio_src.get(), e.audioconvert.get(), e.audioresample.get(),
                                           e.sys_audio_caps.get(), e.audio_tee.get()}),
                               "Failed to link system audio chain to audio_tee: ");
        !s)
      return s;
  }
  // From audio_tee onwards both layouts are the same.
  if (Status s = with_prefix(
          link_chain({e.audio_tee.get(), e.opus_capsfilter.get(), e.opusenc.get(), e.rtpopuspay.get()}),
          "Failed to link audio_tee to opus chain: ");
      !s)
    return s;
  // Session 1 keeps the order of session 0: the request for the RTP sink pad comes first, because
  // it brings send_rtp_src_1 into being.
  if (Status s = with_prefix(link_named_pads(e.rtpopuspay.get(), "src", e.rtpbin.get(), "send_rtp_sink_1"),
                             "Failed to link rtpopuspay to rtpbin: ");
      !s)
    return s;
  if (Status s = with_prefix(link_named_pads(e.rtpbin.get(), "send_rtp_src_1", e.audio_rtp_sink.get(), "sink"),
                             "Failed to link rtpbin to audio_rtp_sink: ");
      !s)
    return s;
  if (Status s = with_prefix(link_named_pads(e.rtpbin.get(), "send_rtcp_src_1", e.audio_rtcp_sink.get(), "sink"),
                             "Failed to link rtpbin to audio_rtcp_sink: ");
      !s)
    return s;
  return with_prefix(link_named_pads(e.audio_rtcp_src.get(), "src", e.rtpbin.get(), "recv_rtcp_sink_1"),
                     "Failed to link audio_rtcp_src to rtpbin: ");
}

// Counts at five points along the video path, so that comparing neighbours shows where frames or
// packets are held up: a source count that rises while the encoder's input stands still points at
// the stretch between them.
void add_stream_probes(LiveElements& e, const std::shared_ptr<StreamCounters>& counters) {
  add_frames_probe(e.source.get(), "src", counters, &StreamCounters::source_frames);
  add_frames_probe(e.videoenc.get(), "sink", counters, &StreamCounters::encoder_input_frames);
  add_frames_probe(e.videoenc.get(), "src", counters, &StreamCounters::encoder_output_frames);
  add_packets_probe(e.rtph264pay.get(), "src", counters, &StreamCounters::payloader_packets,
                    &StreamCounters::payloader_bytes);
  // Counted on entry to the UDP sink, after rtpbin, so packets that rtpbin sends again are
  // included and the number can exceed the payloader's.
  add_packets_probe(e.rtp_sink.get(), "sink", counters, &StreamCounters::udp_packets, &StreamCounters::udp_bytes);
}

// Stops at the first refusal, for instance when the bin already holds an element of that name.
// Elements added before it stay in the bin and are released with it.
bool add_all(GstElement* pipeline, std::initializer_list<GstElement*> elements) {
  for (GstElement* element : elements)
    if (!gst_bin_add(GST_BIN(pipeline), element)) return false;
  return true;
}

}  // namespace

// Returns the first thing wrong with the request and changes nothing. The audio host is left out
// on purpose, since an unknown one costs only the sound, but an audio port of 0 does refuse the
// start.
Status check_stream_target(const StreamStartArgs& a) {
  if (std::optional<std::string> reason = unreachable_host(a.video_host))
    return make_error(invalid_host_text("video", a.video_host, *reason));
  if (Status s = check_port("video RTP", a.video_rtp_port); !s) return s;
  if (Status s = check_port("video RTCP", a.video_rtcp_port); !s) return s;
  if (Status s = check_port("audio RTP", a.audio_rtp_port); !s) return s;
  if (Status s = check_port("audio RTCP", a.audio_rtcp_port); !s) return s;
  // A request for 1280 by 0 ends here as "Invalid stream quality: 1280 x 0 (width and height must
  // be positive)", before the size reaches any caps.
  if (a.quality.width <= 0 || a.quality.height <= 0)
    return make_error("Invalid stream quality: " + std::to_string(a.quality.width) + " x " +
                      std::to_string(a.quality.height) + " (width and height must be positive)");
  return Status();
}

// The request is logged before the build, so a failed start still shows what was asked for; status
// and quality are logged only after success. GStreamer is initialised here and again in
// build_stream_pipeline, which can therefore be called by itself.
Result<StreamStatus> start_stream_pipeline(const StreamStartArgs& args) {
  if (Status s = init_gstreamer(); !s) return make_error(s.error());
  write_stdout_line(request_line(args));
  Result<StreamStatus> status = build_stream_pipeline(args);
  if (!status) return status;
  write_stdout_line("[Audio] Stream status: " + debug_form(*status));
  write_stdout_line("[GStreamer] Stream quality: " + debug_form(args.quality));
  return status;
}

// Must be called without the stream state's lock, which it takes itself and holds to the end. The
// result says what sound the stream really went live with, which may be less than the arguments
// asked for.
Result<StreamStatus> build_stream_pipeline(const StreamStartArgs& args) {
  if (Status s = init_gstreamer(); !s) return make_error(s.error());

  // The lock is kept from the look at the old stream to the registration of the new one. Were it let go
  // around the stop, two starts could both stop the old stream and both build, the second overwriting the
  // first's stream, which would then run on with nobody left to stop it.
  PoisonMutex<StreamState>::Guard locked = stream_state().lock_or_panic();
  StreamState& state = *locked;
  if (state.pipeline) {
    write_stderr_line("[GStreamer] Pipeline already exists, stopping old one");
    // A recording of the old stream that failed has said so on standard error; no page call waits for it here.
    (void)stop_stream_locked(state);
  }
  // A start refused here has ended the earlier stream all the same, as every start does.
  if (Status s = check_stream_target(args); !s) return make_error(s.error());
  // Sound sent to a host that cannot be resolved would go nowhere: the stream goes live with video only, as
  // after any failure of the audio path.
  std::optional<std::string> audio_target_failure;
  // Only noted at this point. The audio elements are still made and linked, and are taken out
  // again by name once they are in the pipeline.
  if (std::optional<std::string> reason = unreachable_host(args.audio_host))
    audio_target_failure = std::string("audio_rtp_sink: ") + invalid_host_text("audio", args.audio_host, *reason);

  ElementRef pipeline = ElementRef::borrow(gst_pipeline_new(nullptr));
  // Any failure from here on stops and releases the half-built pipeline.
  ElementStopGuard guard(pipeline);
  // A plain pointer without a reference of its own, valid while `pipeline` holds the element; it
  // is not used after the move into the state.
  GstElement* bin = pipeline.get();

  LiveElements e;
  if (Status s = make_all({{&e.rtpbin, "rtpbin", "rtpbin", "Failed to create rtpbin element"}}); !s)
    return make_error(s.error());
  Result<ElementRef> source = make_screen_source(args.window_handle);
  if (!source) return make_error(source.error());
  e.source = std::move(*source);
  // The factory that was really used for the screen source steers the choice of encoder, the
  // convert chain and the preview, and is kept in the state.
  const std::string source_factory = factory_name(e.source.get());

  if (Status s = make_all({{&e.videoconvert, "videoconvert", "videoconvert", "Failed to create videoconvert element"},
                           {&e.videoscale, "videoscale", "videoscale", "Failed to create videoscale element"},
                           {&e.capsfilter, "capsfilter", "capsfilter", "Failed to create capsfilter element"}});
      !s)
    return make_error(s.error());
  Result<ElementRef> encoder = make_stream_encoder(source_factory);
  if (!encoder) return make_error(encoder.error());
  e.videoenc = std::move(*encoder);
  if (Status s = make_all({{&e.h264_capsfilter, "capsfilter", "h264_capsfilter", "Failed to create h264 capsfilter element"},
                           {&e.rtph264pay, "rtph264pay", "rtph264pay", "Failed to create rtph264pay element"},
                           {&e.rtp_sink, "udpsink", "rtp_sink", "Failed to create udpsink element"},
                           {&e.rtcp_sink, "udpsink", "rtcp_sink", "Failed to create udpsink element"},
                           {&e.rtcp_src, "udpsrc", "rtcp_src", "Failed to create udpsrc element"}});
      !s)
    return make_error(s.error());
  Result<SystemAudioSource> system_audio = make_system_audio_source(args.process_pid);
  if (!system_audio) return make_error(system_audio.error());
  e.system_audio_src = std::move(system_audio->element);
  // Not final yet: run_audio_open_tests takes it by reference and may change it when it replaces
  // the source, so the status is worked out only at the end.
  SystemAudioMode mode = system_audio->mode;
  if (Status s = make_all(
          {{&e.audioconvert, "audioconvert", "audioconvert", "Failed to create audioconvert element"},
           {&e.audioresample, "audioresample", "audioresample", "Failed to create audioresample element"},
           {&e.opus_capsfilter, "capsfilter", "opus_capsfilter", "Failed to create opus capsfilter element"},
           {&e.opusenc, "opusenc", "opusenc", "Failed to create opusenc element"},
           {&e.rtpopuspay, "rtpopuspay", "rtpopuspay", "Failed to create rtpopuspay element"},
           {&e.audio_rtp_sink, "udpsink", "audio_rtp_sink", "Failed to create audio udpsink element"},
           {&e.audio_rtcp_sink, "udpsink", "audio_rtcp_sink", "Failed to create audio rtcp udpsink element"},
           {&e.audio_rtcp_src, "udpsrc", "audio_rtcp_src", "Failed to create audio rtcp udpsrc element"}});
      !s)
    return make_error(s.error());

  set_caps(e.capsfilter.get(), raw_video_caps(args.quality, false).get());
  // Holds the encoder to High profile by negotiation. One that cannot produce it fails the build
  // or the start instead of sending another profile.
  CapsPtr h264_caps(gst_caps_new_simple("video/x-h264", "profile", G_TYPE_STRING, "high", nullptr));
  set_caps(e.h264_capsfilter.get(), h264_caps.get());
  set_caps(e.opus_capsfilter.get(), plain_audio_caps().get());
  CapsPtr mix_caps = mix_audio_caps();

  // Both flags are also passed by reference to the start with recovery, which sets them when it
  // gives up the microphone or the whole audio chain.
  bool mic_failed = false;
  bool audio_disabled = false;
  if (args.mic_device_id) {
    Result<ElementRef> mic_src = make_mic_source(*args.mic_device_id);
    // A failure to make the source is turned into a failed branch, so both ways of losing the
    // microphone end in the same log line and the same flag.
    Result<MicBranch> branch =
        mic_src ? build_mic_branch(mix_caps.get(), args.mic_enabled, args.mic_initially_muted, std::move(*mic_src))
                : Result<MicBranch>(make_error(mic_src.error()));
    if (branch) {
      e.mic = std::move(*branch);
    } else {
      write_stderr_line("[Audio] Mic unavailable (" + branch.error() + "); streaming without it");
      mic_failed = true;
    }
  }

  if (Status s = make_all({{&e.sys_audio_caps, "capsfilter", "sys_audio_caps", "Failed to create sys_audio_caps capsfilter"}});
      !s)
    return make_error(s.error());
  // With a mixer, system audio is fixed to the same format as the microphone so that both inputs
  // agree. Without one, only rate and channels are fixed.
  set_caps(e.sys_audio_caps.get(), e.mic ? mix_caps.get() : plain_audio_caps().get());
  if (e.mic) {
    if (Status s = make_all({{&e.audio_mixer, "audiomixer", "audio_mixer", "Failed to create audiomixer element"}}); !s)
      return make_error(s.error());
    // Set only where the installed plugin has the property.
    if (has_property(e.audio_mixer.get(), "alignment-threshold"))
      set_uint64(e.audio_mixer.get(), "alignment-threshold", mixer_alignment_threshold_ns);
    if (has_property(e.audio_mixer.get(), "latency")) set_uint64(e.audio_mixer.get(), "latency", mixer_latency_ns);
    // The mix starts with the first sound that reaches it. From running time 0 instead, the time its inputs
    // take to open came out as a burst of stale silence ahead of the voice.
    if (has_property(e.audio_mixer.get(), "start-time-selection"))
      set_nick(e.audio_mixer.get(), "start-time-selection", "first");
  }

  set_int(e.opusenc.get(), "bitrate", opus_bitrate);
  set_nick(e.opusenc.get(), "audio-type", "generic");
  // Packets also carry a coarse copy of earlier sound, from which a receiver can fill in a lost
  // one. The expected loss on the next line tells the encoder how much to spend on it; at 0
  // percent it would add next to nothing.
  set_bool(e.opusenc.get(), "inband-fec", true);
  set_int(e.opusenc.get(), "packet-loss-percentage", opus_packet_loss_percentage);
  set_uint(e.rtpopuspay.get(), "ssrc", audio_ssrc);
  set_uint(e.rtpopuspay.get(), "pt", audio_payload_type);
  set_uint(e.rtpopuspay.get(), "mtu", rtp_mtu);
  set_bool(e.rtpbin.get(), "do-retransmission", true);
  // The feedback profile lets a receiver report a lost packet at once instead of waiting for its
  // next regular RTCP report, which a retransmission needs to arrive in time.
  g_object_set(e.rtpbin.get(), "rtp-profile", GST_RTP_PROFILE_AVPF, nullptr);
  // Has to be connected before link_video, since rtpbin emits the signal while send_rtp_sink_0 is
  // being requested; a later handler would miss session 0.
  g_signal_connect(e.rtpbin.get(), "request-aux-sender", G_CALLBACK(make_rtx_aux_sender), nullptr);
  configure_screen_source(e.source.get(), args.window_handle, args.monitor_index);
  tune_h264_encoder(e.videoenc.get(), args.quality.bitrate_kbps, stream_gop(args.quality.fps));
  set_uint(e.rtph264pay.get(), "ssrc", video_ssrc);
  set_uint(e.rtph264pay.get(), "pt", video_payload_type);
  // -1 sends the parameter sets with every IDR frame, so a receiver that joins late or lost them
  // can start decoding at the next one.
  set_int(e.rtph264pay.get(), "config-interval", -1);
  set_uint(e.rtph264pay.get(), "mtu", rtp_mtu);
  // Small units such as parameter sets share a packet, but none is held back to wait for the next
  // picture.
  set_nick(e.rtph264pay.get(), "aggregate-mode", "zero-latency");
  set_udp_sink(e.rtp_sink.get(), args.video_host, args.video_rtp_port, video_sink_buffer_bytes);
  set_udp_sink(e.rtcp_sink.get(), args.video_host, args.video_rtcp_port, video_sink_buffer_bytes);
  set_udp_source(e.rtcp_src.get(), video_rtcp_local_port, video_rtcp_source_buffer_bytes);
  set_udp_sink(e.audio_rtp_sink.get(), args.audio_host, args.audio_rtp_port, audio_socket_buffer_bytes);
  set_udp_sink(e.audio_rtcp_sink.get(), args.audio_host, args.audio_rtcp_port, audio_socket_buffer_bytes);
  set_udp_source(e.audio_rtcp_src.get(), audio_rtcp_local_port, audio_socket_buffer_bytes);

  // Each queue starts a streaming thread of its own: queue_main lets the source go on while the
  // encoder works, and queue_rtp sets packetising and sending apart from encoding. The tees are
  // where further branches join, as the preview does at video_tee.
  if (Status s = make_all({{&e.video_tee, "tee", "video_tee", "Failed to create tee element"},
                           {&e.queue_main, "queue", "queue_main", "Failed to create queue_main element"},
                           {&e.h264_tee, "tee", "h264_tee", "Failed to create h264_tee element"},
                           {&e.queue_rtp, "queue", "queue_rtp", "Failed to create queue_rtp element"},
                           {&e.audio_tee, "tee", "audio_tee", "Failed to create audio_tee element"}});
      !s)
    return make_error(s.error());

  // Everything is added before linking, because GStreamer refuses to link elements that share no
  // parent.
  if (!add_all(bin, {e.rtpbin.get(), e.source.get(), e.video_tee.get(), e.queue_main.get(), e.videoenc.get(),
                     e.h264_capsfilter.get(), e.h264_tee.get(), e.queue_rtp.get(), e.rtph264pay.get(),
                     e.rtp_sink.get(), e.rtcp_sink.get(), e.rtcp_src.get(), e.system_audio_src.get(),
                     e.audioconvert.get(), e.audioresample.get(), e.sys_audio_caps.get(), e.audio_tee.get(),
                     e.opus_capsfilter.get(), e.opusenc.get(), e.rtpopuspay.get(), e.audio_rtp_sink.get(),
                     e.audio_rtcp_sink.get(), e.audio_rtcp_src.get()}))
    return make_error("Failed to add elements to pipeline");
  if (e.mic) {
    if (!add_all(bin, {e.mic->mic_src.get(), e.mic->convert.get(), e.mic->resample.get(), e.mic->caps.get(),
                       e.mic->valve.get()}))
      return make_error("Failed to add mic branch to pipeline");
    if (!add_all(bin, {e.audio_mixer.get()})) return make_error("Failed to add audiomixer to pipeline");
  }

  if (Status s = link_video(bin, e, source_factory, args.quality); !s) return make_error(s.error());
  if (Status s = link_audio(bin, e); !s) return make_error(s.error());

  add_pad_probe(e.source.get(), "src", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, log_source_caps_probe);
  // Shared ownership, because the statistics thread is detached and may outlast this function.
  auto counters = std::make_shared<StreamCounters>();
  add_stream_probes(e, counters);

  // Must come before the start: a sink that reaches READY without a socket opens one of its own,
  // and RTCP would then leave from a different port.
  if (Status s = share_rtcp_socket(e.rtcp_src.get(), e.rtcp_sink.get(), "Failed to set rtcp_src to Ready: "); !s)
    return make_error(s.error());
  if (Status s = share_rtcp_socket(e.audio_rtcp_src.get(), e.audio_rtcp_sink.get(),
                                   "Failed to set audio_rtcp_src to Ready: ");
      !s)
    return make_error(s.error());

  // Done after linking, so that disable_audio_chain can also release rtpbin's pads for session 1,
  // and before the tests and the start, so that neither meets a sink with a host it cannot
  // resolve.
  if (audio_target_failure) {
    write_stderr_line("[Audio] Startup failed in the audio path: " + *audio_target_failure);
    (void)disable_audio_chain(bin);
  }
  run_audio_open_tests(bin, mode, mic_failed);
  if (Status s = start_with_audio_recovery(bin, mic_failed, audio_disabled); !s) return make_error(s.error());
  // Set here because the chain was removed ahead of the start, not by its recovery. The line about
  // recovery waits until the video has really started.
  if (audio_target_failure) {
    write_stderr_line("[Audio] Recovered by disabling audio entirely; video continues");
    audio_disabled = true;
  }
  write_stdout_line("GStreamer pipeline started successfully");

  // GTK owns GLib's default context in the windowed program, so the stream's watch and loop get their own.
  MainContextPtr context(g_main_context_new());
  // Messages still queued on the bus from the start are handled once the loop below runs.
  BusRef bus = BusRef::adopt(gst_element_get_bus(bin));
  GSource* watch_source = bus ? gst_bus_create_watch(bus.get()) : nullptr;
  if (watch_source == nullptr) return make_error("Failed to add bus watch");
  // A bus source calls its callback as a GstBusFunc, whatever type the setter's signature names.
  g_source_set_callback(watch_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_stream_bus_message)),
                        nullptr, nullptr);
  // Attached before the loop's thread exists, so the watch is there from the first iteration.
  g_source_attach(watch_source, context.get());
  BusWatch watch(watch_source);

  MainLoopPtr loop(g_main_loop_new(context.get(), FALSE));
  // std::thread throws when the system can give no thread. Turned into an error return, it lets
  // the guard stop the pipeline, which is already running here.
  try {
    // The detached thread gets its own reference to the loop, so the loop stays valid for it even
    // after the state lets go.
    std::thread(run_main_loop, MainLoopPtr(g_main_loop_ref(loop.get()))).detach();
  } catch (const std::system_error& failure) {
    return make_error(std::string("Failed to start the stream's main-loop thread: ") + failure.what());
  }
  // Held by both the state and the statistics thread, so either may go first. The thread also
  // receives its own copies of the counters' pointer and the rtpbin reference.
  auto stats_stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread(stats_logger, stats_stop, counters, e.rtpbin).detach();
  } catch (const std::system_error& failure) {
    // The loop's thread is already running at this point and would go on for a stream that never
    // came to be, so its watch is removed and the loop is told to quit. The guard then stops the
    // pipeline.
    watch.remove();
    quit_main_loop(loop.get());
    return make_error(std::string("Failed to start the stream's statistics thread: ") + failure.what());
  }

  // No step after this returns an error, so the guard gives up its duty to stop the pipeline. The
  // reference it hands back ends with this function, while the state keeps the stream alive.
  ElementRef released_unstopped = guard.take();
  state.pipeline = std::move(pipeline);
  state.bus_watch = std::move(watch);
  state.main_loop = std::move(loop);
  state.stats_stop = std::move(stats_stop);
  state.source_factory = source_factory;

  // Worked out last, when the tests and the recovery have settled mode and flags. A process id of
  // 0 counts as no application asked for, the same as none at all.
  return stream_audio_status(mode, audio_disabled, args.mic_device_id.has_value(), mic_failed,
                             args.process_pid && *args.process_pid != 0);
}

}  // namespace kelvane
