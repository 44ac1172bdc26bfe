#include "gstreamer/recording_branch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "gstreamer/capture_source.hpp"
#include "gstreamer/diagnostics.hpp"
#include "gstreamer/element_links.hpp"
#include "gstreamer/element_props.hpp"
#include "gstreamer/h264_encoder.hpp"
#include "gstreamer/path_text.hpp"
#include "gstreamer/recording_start.hpp"
#include "gstreamer/stream_state.hpp"

namespace kelvane {

namespace {

constexpr std::uint32_t queue_max_buffers = 300;
// The sound waits here while the muxer waits for the picture (the first key frame, an encoder behind on a
// loaded machine). With the queue's default 200 ms it filled at once and held the audio tee, and with it the
// live mix: the microphone's capture overran and the voice dropped out for viewers too. Sound is small, so
// the queue is bounded by time alone.
constexpr std::uint64_t audio_queue_max_time_ns = 5000000000;
constexpr int recording_width = 1920;
constexpr int recording_height = 1080;
// Negative offsets count from the right and bottom edges: the image sits 24 pixels in from that corner.
constexpr std::int32_t watermark_offset = -24;
constexpr double watermark_alpha = 0.9;
constexpr std::uint32_t recording_bitrate_kbps = 20000;
constexpr std::int32_t recording_key_frame_interval = 120;
constexpr std::int32_t aac_bitrate = 128000;
// Fragments of 1000 ms: whatever happens to the program, the file stays readable up to its last fragment.
constexpr const char* fragment_duration_ms = "1000";
// How long a stop waits for the recording's end to reach the file. What the branch still holds when it is
// stopped (the pictures in its queue and its encoder, the muxer's open fragment) is written first; with two
// busy cores that took more than a second, which a fixed wait of one second cut off.
constexpr auto finish_limit = std::chrono::seconds(15);

constexpr const char* arrow = " \xE2\x86\x92 ";  // U+2192 between blanks
// Where the recording's fate is kept on its first element, for the stop to find.
constexpr const char* health_key = "kelvane-recording-health";

// What became of a recording while it ran, and whether its end has reached the file. A failure inside the
// branch (a full disk, most likely) must not travel back up the tees: a fatal flow result there stops the
// capture, and with it the live stream. So the tees always hear that the branch took their data, the first
// failure is kept, told once on standard error, and the stop answers with it.
class RecordingHealth {
 public:
  bool failed() const { return failed_.load(); }

  // The first failure wins: the element's own error when its message came first, else the flow result.
  void fail(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!text_.empty()) return;
      text_ = text;
      failed_.store(true);
    }
    changed_.notify_all();
    write_stderr_line("[Recording] " + text);
  }

  // The end-of-stream has arrived at the file sink: everything the branch held before it has been handed over.
  void reached_the_file() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  // Waits until the end has reached the file, or the recording has failed (a failed branch may never pass its
  // end on); false when `limit` ran out first.
  bool wait_for_the_end(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return finished_ || failed_.load(); });
  }

  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool finished_ = false;
};

using HealthRef = std::shared_ptr<RecordingHealth>;

bool is_recording_element(GstObject* object) {
  return object != nullptr && GST_OBJECT_NAME(object) != nullptr && g_str_has_prefix(GST_OBJECT_NAME(object), "rec_");
}

// Runs in the thread that posts the message, before the element's failing flow result goes anywhere.
GstBusSyncReply note_recording_error(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && is_recording_element(GST_MESSAGE_SRC(message))) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    (*static_cast<HealthRef*>(data))
        ->fail(std::string("Recording failed in ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " +
               (error != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
  }
  return GST_BUS_PASS;
}

// On a tee's pad that feeds the branch: hands the data over itself and always tells the tee it went well. Once
// the branch has failed, its data is dropped.
GstPadProbeReturn shield_tee_from_branch(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  RecordingHealth& health = **static_cast<HealthRef*>(data);
  if (health.failed()) return GST_PAD_PROBE_DROP;
  PadRef peer = PadRef::adopt(gst_pad_get_peer(pad));
  if (!peer) return GST_PAD_PROBE_OK;
  GstFlowReturn result = GST_FLOW_OK;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    result = gst_pad_chain(peer.get(), GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    result = gst_pad_chain_list(peer.get(), GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  } else {
    return GST_PAD_PROBE_OK;
  }
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  if (result < GST_FLOW_EOS) health.fail(std::string("Recording failed: data flow ") + gst_flow_get_name(result));
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_OK;
  return GST_PAD_PROBE_HANDLED;
}

GstPadProbeReturn note_end_at_file(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS)
    (*static_cast<HealthRef*>(data))->reached_the_file();
  return GST_PAD_PROBE_OK;
}

void shield_tee_pad(GstPad* tee_pad, const HealthRef& health) {
  gst_pad_add_probe(tee_pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    shield_tee_from_branch, new HealthRef(health),
                    [](gpointer data) { delete static_cast<HealthRef*>(data); });
}

ElementRef child(GstElement* pipeline, const char* name) {
  return ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), name));
}

const char* yes_no(bool value) { return value ? "true" : "false"; }

// Unlinks `sink` from the tee pad that feeds it and gives that pad back to the tee.
void detach_from_tee(GstPad* sink, GstElement* tee) {
  PadRef peer = PadRef::adopt(gst_pad_get_peer(sink));
  if (!peer) return;
  gst_pad_unlink(peer.get(), sink);
  gst_element_release_request_pad(tee, peer.get());
}

// All to NULL first, upstream first, so that no element pushes into one already stopped; then all out.
void stop_and_remove(GstElement* pipeline, const std::vector<ElementRef>& elements) {
  for (const ElementRef& element : elements) gst_element_set_state(element.get(), GST_STATE_NULL);
  for (const ElementRef& element : elements) gst_bin_remove(GST_BIN(pipeline), element.get());
}

// What a start has put into the live pipeline so far. Unless the start is kept, it all comes out again when
// this goes away: the tee pads are given back and the added elements stopped and removed, so that the names
// are free for a later start and the stream runs as before.
class BranchInProgress {
 public:
  BranchInProgress(GstElement* pipeline, GstElement* video_tee) : pipeline_(pipeline), video_tee_(video_tee) {}
  BranchInProgress(const BranchInProgress&) = delete;
  ~BranchInProgress() {
    if (!kept_) take_out();
  }

  // False when the pipeline refuses the element (its name taken, most likely).
  bool add(const ElementRef& element) {
    if (!gst_bin_add(GST_BIN(pipeline_), element.get())) return false;
    added_.push_back(element);
    return true;
  }
  void requested_audio_pad(GstElement* audio_tee, PadRef pad) {
    audio_tee_ = audio_tee;
    audio_tee_pad_ = std::move(pad);
  }
  void keep() { kept_ = true; }

 private:
  void take_out() {
    if (audio_tee_pad_) {
      PadRef peer = PadRef::adopt(gst_pad_get_peer(audio_tee_pad_.get()));
      if (peer) gst_pad_unlink(audio_tee_pad_.get(), peer.get());
      gst_element_release_request_pad(audio_tee_, audio_tee_pad_.get());
    }
    for (const ElementRef& element : added_) {
      if (element_name(element.get()) != "rec_queue") continue;
      PadRef sink = PadRef::adopt(gst_element_get_static_pad(element.get(), "sink"));
      if (sink) detach_from_tee(sink.get(), video_tee_);
    }
    stop_and_remove(pipeline_, added_);
  }

  GstElement* pipeline_;
  GstElement* video_tee_;
  GstElement* audio_tee_ = nullptr;
  PadRef audio_tee_pad_;
  std::vector<ElementRef> added_;
  bool kept_ = false;
};

// Makes the element and appends it to `list`; the new element is list.back().
Status append_element(std::vector<ElementRef>& list, const char* factory, const char* name) {
  Result<ElementRef> made = make_named_element(factory, name);
  if (!made) return make_error(made.error());
  list.push_back(std::move(made).value());
  return Status();
}

Status link_list(const std::vector<ElementRef>& list) {
  for (std::size_t i = 1; i < list.size(); ++i)
    if (Status linked = link_elements(list[i - 1].get(), list[i].get()); !linked) return linked;
  return Status();
}

struct VideoElements {
  std::vector<ElementRef> list;
  bool overlay = false;
};

Result<VideoElements> make_video_elements(const std::string& source_factory,
                                          const std::optional<std::filesystem::path>& watermark) {
  VideoElements made;
  std::vector<ElementRef>& list = made.list;
  if (Status s = append_element(list, "queue", "rec_queue"); !s) return make_error(s.error());
  set_uint(list.back().get(), "max-size-buffers", queue_max_buffers);
  gst_util_set_object_arg(G_OBJECT(list.back().get()), "leaky", "downstream");

  // The Direct3D sources deliver frames in GPU memory; the rest of the branch works on system memory.
  if (source_factory == d3d11_capture_factory) {
    if (Status s = append_element(list, "d3d11download", "rec_download"); !s) return make_error(s.error());
  } else if (source_factory == d3d12_capture_factory) {
    if (Status s = append_element(list, "d3d12download", "rec_download"); !s) return make_error(s.error());
  }

  if (Status s = append_element(list, "videoconvert", "rec_videoconvert"); !s) return make_error(s.error());
  if (Status s = append_element(list, "videoscale", "rec_videoscale"); !s) return make_error(s.error());
  if (Status s = append_element(list, "capsfilter", "rec_scale_caps"); !s) return make_error(s.error());
  // Square pixels, as the live stream's: a picture of another shape than 16:9 keeps its shape inside black
  // borders. Left free, the scaler would stretch it to the full frame and make up for that with the pixels'
  // shape, which players honour but a 9:16 cut from the frame then inherits.
  CapsPtr size(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, recording_width, "height", G_TYPE_INT,
                                   recording_height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
  set_caps(list.back().get(), size.get());

  if (watermark && file_exists(*watermark)) {
    if (Status s = append_element(list, "gdkpixbufoverlay", "rec_overlay"); !s) return make_error(s.error());
    GstElement* overlay = list.back().get();
    set_string(overlay, "location", path_text(*watermark));
    set_int(overlay, "offset-x", watermark_offset);
    set_int(overlay, "offset-y", watermark_offset);
    g_object_set(overlay, "alpha", watermark_alpha, nullptr);
    made.overlay = true;
  } else if (watermark) {
    write_stderr_line("[Recording] watermark file missing, recording without overlay");
  }

  if (Status s = append_element(list, "videoconvert", "rec_videoconvert2"); !s) return make_error(s.error());

  ElementRef encoder;
  if (Result<ElementRef> nvidia = make_named_element("nvh264enc", "rec_enc")) {
    encoder = std::move(nvidia).value();
  } else {
    encoder = make_x264_recording_encoder();
    if (!encoder) return make_error("No H.264 encoder for recording (tried nvh264enc, x264enc)");
    // Left free, x264enc negotiates 4:4:4 with the converter (High 4:4:4 Predictive), which players and the
    // posting platforms refuse.
    if (Status s = append_element(list, "capsfilter", "rec_enc_caps"); !s) return make_error(s.error());
    CapsPtr i420(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr));
    set_caps(list.back().get(), i420.get());
  }
  tune_h264_encoder(encoder.get(), recording_bitrate_kbps, recording_key_frame_interval);
  list.push_back(std::move(encoder));

  if (Status s = append_element(list, "h264parse", "rec_h264parse"); !s) return make_error(s.error());
  if (Status s = append_element(list, "mp4mux", "rec_mux"); !s) return make_error(s.error());
  gst_util_set_object_arg(G_OBJECT(list.back().get()), "fragment-duration", fragment_duration_ms);
  return made;
}

Status make_file_sink(std::vector<ElementRef>& list, const std::string& path) {
  if (Status s = append_element(list, "filesink", "rec_filesink"); !s) return s;
  GstElement* sink = list.back().get();
  set_string(sink, "location", path);
  set_bool(sink, "sync", false);
  set_bool(sink, "async", false);
  return Status();
}

Result<std::vector<ElementRef>> make_audio_elements() {
  std::vector<ElementRef> list;
  if (Status s = append_element(list, "queue", "rec_aqueue"); !s) return make_error(s.error());
  set_uint(list.back().get(), "max-size-buffers", 0);
  set_uint(list.back().get(), "max-size-bytes", 0);
  set_uint64(list.back().get(), "max-size-time", audio_queue_max_time_ns);
  if (Status s = append_element(list, "audioconvert", "rec_audioconvert"); !s) return make_error(s.error());
  if (Status s = append_element(list, "audioresample", "rec_audioresample"); !s) return make_error(s.error());
  if (ElementRef encoder = make_element("voaacenc", "rec_aacenc")) {
    set_int(encoder.get(), "bitrate", aac_bitrate);
    list.push_back(std::move(encoder));
  } else if (ElementRef fallback = make_element("avenc_aac", "rec_aacenc")) {
    list.push_back(std::move(fallback));
  } else {
    return make_error("No AAC encoder for recording (tried voaacenc, avenc_aac)");
  }
  if (Status s = append_element(list, "aacparse", "rec_aacparse"); !s) return make_error(s.error());
  return list;
}

Status sync_with_pipeline(const std::vector<ElementRef>& list) {
  for (const ElementRef& element : list)
    if (!gst_element_sync_state_with_parent(element.get()))
      return make_error("Failed to sync state for " + element_name(element.get()));
  return Status();
}

// The live audio chain is taken out after an audio source error, its tee with it, which unlinks the recording's
// audio queue. The muxer waits for sound on every track it has, so without an end to the audio track it would
// hold back the video, and the recording would lose all its picture from then until it is stopped.
void end_audio_track(GstPad* queue_sink, GstPad*, gpointer) { gst_pad_send_event(queue_sink, gst_event_new_eos()); }

Status prefixed(Status status, const std::string& prefix) {
  if (status) return status;
  return make_error(prefix + status.error());
}

}  // namespace

Result<ElementRef> make_named_element(const char* factory, const char* name) {
  ElementRef element = make_element(factory, name);
  if (!element) return make_error(std::string("Failed to create ") + name + " (" + factory + ")");
  return element;
}

ElementRef make_x264_recording_encoder() { return make_element("x264enc", "rec_enc"); }

namespace {

// The recording's times begin when it begins. GStreamer's fragmented writer counts its fragments' times from
// the first frame it is given, but its movie header's length and its random-access table from the times as fed,
// which run from the start of the live stream: players then announced a 5 s recording as 11 s long, and a seek
// into it landed seconds away from its target. The queues' sink pads shift what enters the branch back by the
// stream's running time now; what was already on its way a moment earlier falls before the start and is dropped
// by the encoders.
void count_times_from_now(GstElement* pipeline, GstElement* video_queue, GstElement* audio_queue) {
  GstClock* clock = gst_element_get_clock(pipeline);
  if (clock == nullptr) return;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(pipeline);
  if (!GST_CLOCK_TIME_IS_VALID(now) || now <= base) return;
  const auto offset = -static_cast<gint64>(now - base);
  for (GstElement* queue : {video_queue, audio_queue}) {
    if (queue == nullptr) continue;
    if (PadRef sink = PadRef::adopt(gst_element_get_static_pad(queue, "sink"))) gst_pad_set_offset(sink.get(), offset);
  }
}

}  // namespace

Status start_recording_branch(const std::string& path, const std::optional<std::filesystem::path>& watermark) {
  auto guard = stream_state().lock_or_panic();
  StreamState& state = *guard;
  if (!state.pipeline) return make_error("No active pipeline");
  ElementRef pipeline = state.pipeline;
  if (state.recording) return make_error("Already recording");
  const std::string source_factory = state.source_factory;
  ElementRef video_tee = child(pipeline.get(), "video_tee");
  if (!video_tee) return make_error("video_tee not found in pipeline");

  Result<VideoElements> made = make_video_elements(source_factory, watermark);
  if (!made) return make_error(made.error());
  std::vector<ElementRef> video = std::move(made->list);
  const bool overlay = made->overlay;
  if (Status s = make_file_sink(video, path); !s) return s;

  BranchInProgress branch(pipeline.get(), video_tee.get());
  for (const ElementRef& element : video)
    if (!branch.add(element)) return make_error("Failed to add recording elements to pipeline");
  if (Status s = prefixed(link_list(video), "Failed to link recording chain: "); !s) return s;

  ElementRef audio_tee = child(pipeline.get(), "audio_tee");
  std::vector<ElementRef> audio;
  if (!audio_tee) {
    write_stderr_line("[Recording] audio_tee absent (audio disabled); recording video-only");
  } else {
    Result<std::vector<ElementRef>> audio_made = make_audio_elements();
    if (!audio_made) return make_error(audio_made.error());
    audio = std::move(audio_made).value();
    for (const ElementRef& element : audio)
      if (!branch.add(element)) return make_error("Failed to add recording audio elements to pipeline");
    if (Status s = prefixed(link_list(audio), "Failed to link recording audio chain: "); !s) return s;
    ElementRef mux = child(pipeline.get(), "rec_mux");
    if (Status s = prefixed(link_elements(audio.back().get(), mux.get()),
                            std::string("Failed to link rec_aacparse") + arrow + "rec_mux: ");
        !s)
      return s;
  }

  if (ElementRef parser = child(pipeline.get(), "rec_h264parse"))
    if (PadRef parsed = PadRef::adopt(gst_element_get_static_pad(parser.get(), "src")))
      begin_at_a_key_frame(parsed.get());

  // The file is opened here, when the file sink leaves READY.
  if (Status s = sync_with_pipeline(video); !s) return s;
  if (Status s = sync_with_pipeline(audio); !s) return s;

  count_times_from_now(pipeline.get(), video.front().get(), audio.empty() ? nullptr : audio.front().get());

  if (Status s = prefixed(link_elements(video_tee.get(), video.front().get()),
                          std::string("Failed to link video_tee") + arrow + "rec_queue: ");
      !s)
    return s;
  if (audio_tee) {
    PadRef tee_pad = PadRef::adopt(gst_element_request_pad_simple(audio_tee.get(), "src_%u"));
    if (!tee_pad) return make_error("audio_tee refused src pad request");
    GstPad* requested = tee_pad.get();
    branch.requested_audio_pad(audio_tee.get(), std::move(tee_pad));
    PadRef queue_sink = PadRef::adopt(gst_element_get_static_pad(audio.front().get(), "sink"));
    if (!queue_sink) return make_error("rec_aqueue has no sink pad");
    const GstPadLinkReturn linked = gst_pad_link(requested, queue_sink.get());
    if (linked != GST_PAD_LINK_OK)
      return make_error(std::string("Failed to link audio_tee") + arrow + "rec_aqueue: " + pad_link_result_name(linked));
    g_signal_connect(queue_sink.get(), "unlinked", G_CALLBACK(end_audio_track), nullptr);
  }

  // From here on, what the branch meets stays in the branch.
  auto health = std::make_shared<RecordingHealth>();
  if (BusRef bus = BusRef::adopt(gst_element_get_bus(pipeline.get())))
    gst_bus_set_sync_handler(bus.get(), note_recording_error, new HealthRef(health),
                             [](gpointer data) { delete static_cast<HealthRef*>(data); });
  if (PadRef sink = PadRef::adopt(gst_element_get_static_pad(video.front().get(), "sink")))
    if (PadRef tee_pad = PadRef::adopt(gst_pad_get_peer(sink.get()))) shield_tee_pad(tee_pad.get(), health);
  if (audio_tee) {
    if (PadRef sink = PadRef::adopt(gst_element_get_static_pad(audio.front().get(), "sink")))
      if (PadRef tee_pad = PadRef::adopt(gst_pad_get_peer(sink.get()))) shield_tee_pad(tee_pad.get(), health);
  }
  if (PadRef sink = PadRef::adopt(gst_element_get_static_pad(video.back().get(), "sink")))
    gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, note_end_at_file, new HealthRef(health),
                      [](gpointer data) { delete static_cast<HealthRef*>(data); });
  g_object_set_data_full(G_OBJECT(video.front().get()), health_key, new HealthRef(health),
                         [](gpointer data) { delete static_cast<HealthRef*>(data); });

  branch.keep();
  state.recording = true;
  write_stdout_line("[Recording] Started recording to " + path + " (watermark=" + yes_no(overlay) +
                    ", audio=" + yes_no(static_cast<bool>(audio_tee)) + ")");
  return Status();
}

Status stop_recording_branch() {
  auto guard = stream_state().lock_or_panic();
  return stop_recording_branch_locked(*guard);
}

Status stop_recording_branch_locked(StreamState& state) {
  if (!state.pipeline) return make_error("No active pipeline");
  GstElement* pipeline = state.pipeline.get();
  if (!state.recording) return make_error("Not recording");
  ElementRef video_tee = child(pipeline, "video_tee");
  if (!video_tee) return make_error("video_tee not found in pipeline");
  ElementRef queue = child(pipeline, "rec_queue");
  if (!queue) return make_error("rec_queue not found in pipeline");

  HealthRef health;
  if (auto* kept = static_cast<HealthRef*>(g_object_get_data(G_OBJECT(queue.get()), health_key))) health = *kept;
  if (BusRef bus = BusRef::adopt(gst_element_get_bus(pipeline))) gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);

  PadRef queue_sink = PadRef::adopt(gst_element_get_static_pad(queue.get(), "sink"));
  if (queue_sink) detach_from_tee(queue_sink.get(), video_tee.get());
  ElementRef audio_queue = child(pipeline, "rec_aqueue");
  PadRef audio_sink = audio_queue ? PadRef::adopt(gst_element_get_static_pad(audio_queue.get(), "sink")) : PadRef();
  // The stop ends the sound track itself, after the picture's. An end sent as the sound is unlinked would wait
  // for room in an audio queue that a lagging picture has filled, room that only the picture's end can make.
  if (audio_sink)
    g_signal_handlers_disconnect_by_func(audio_sink.get(), reinterpret_cast<gpointer>(end_audio_track), nullptr);
  // The live audio chain may have been taken out meanwhile, and its tee with it: then there is no pad to give back.
  if (ElementRef audio_tee = child(pipeline, "audio_tee"); audio_tee && audio_sink)
    detach_from_tee(audio_sink.get(), audio_tee.get());

  if (queue_sink) gst_pad_send_event(queue_sink.get(), gst_event_new_eos());
  if (audio_sink) gst_pad_send_event(audio_sink.get(), gst_event_new_eos());
  // What was captured before the stop belongs in the file: the branch is taken down once its end has reached
  // the file sink. Should it not come in time, the file is readable up to its last whole fragment all the same.
  if (health && !health->wait_for_the_end(finish_limit))
    write_stderr_line("[Recording] the end of the recording did not reach the file within " +
                      std::to_string(std::chrono::seconds(finish_limit).count()) +
                      " s; it ends at its last whole fragment");

  std::vector<ElementRef> found;
  for (const char* name : RECORDING_ELEMENTS)
    if (ElementRef element = child(pipeline, name)) found.push_back(std::move(element));
  stop_and_remove(pipeline, found);

  state.recording = false;
  // The branch is out either way; a recording that failed on its way says so now, and only one that went
  // well says it stopped.
  if (health && health->failed()) return make_error(health->text());
  write_stdout_line("[Recording] Stopped recording");
  return Status();
}

}  // namespace kelvane
