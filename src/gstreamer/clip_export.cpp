#include "gstreamer/clip_export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "gstreamer/clip_export_branches.hpp"
#include "gstreamer/element_links.hpp"
#include "gstreamer/fragment_index.hpp"
#include "gstreamer/gst_ptr.hpp"
#include "gstreamer/gst_setup.hpp"
#include "support/debug_form.hpp"

namespace kelvane {

namespace {

constexpr GstClockTime preroll_wait = 15 * GST_SECOND;
constexpr GstClockTime bus_poll = 200 * GST_MSECOND;
constexpr double minimum_range_secs = 0.001;
constexpr double nanoseconds_per_second = 1'000'000'000.0;
// Nothing leaving the muxer for this long means the export has stalled (a track the muxer waits for that is
// never fed, for one); a working export writes several times a second.
constexpr auto stall_limit = std::chrono::seconds(60);
constexpr const char* branch_failed_message = "kelvane-export-branch-failed";
// 2^64 ns, about 584 years: no seek position reaches it (and all ones means "no time" to GStreamer).
constexpr double seekable_limit_ns = 18446744073709551616.0;

// Decoded data waits at the decoder's pads until the clip's seek has flushed the pipeline. Let through during
// the preroll, it starts the muxer's file; the seek's flush then makes the file sink truncate that file under
// the muxer, which goes on writing offsets into a file that no longer has them, and no player can read it.
// Held back, nothing reaches the muxer before the clip's first frame.
class DecodedDataGate {
 public:
  void hold(GstPad* pad) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) return;
    const gulong probe = gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    if (probe != 0) held_.emplace_back(PadRef::borrow(pad), probe);
  }

  // One of the held decoded pads, for the clip's seek; none when the decoder offered nothing.
  PadRef any_held_pad() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.empty() ? PadRef() : held_.front().first;
  }

  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    for (auto& [pad, probe] : held_) gst_pad_remove_probe(pad.get(), probe);
    held_.clear();
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<std::pair<PadRef, gulong>> held_;
};

// The first branch that could not be built. Without its branch the decoder's pad stays unlinked, which does not
// stop the pipeline: the clip would end without its picture (or its sound) and still be reported as written,
// or, when the muxer has already asked for the track, never end at all.
class BranchFailure {
 public:
  void set(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!text_) text_ = std::move(text);
  }
  std::optional<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

// The time data last left the muxer, in steady-clock nanoseconds.
using MuxerActivity = std::atomic<std::int64_t>;

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Where the MP4 reader would misplace the clip after a seek (see fragment_index.hpp), the export does not seek:
// the file is decoded from its start and the clip's range is cut at the decoder's pads. Decoded data before the
// clip's start is dropped; the first at or after its end ends that track.
struct DecodedCut {
  GstClockTime start_ns = 0;
  GstClockTime end_ns = 0;
  std::shared_ptr<MuxerActivity> activity;
};

struct DecodedCutPad {
  std::shared_ptr<const DecodedCut> cut;
  bool ended = false;  // only touched on the pad's streaming thread
};

GstPadProbeReturn cut_decoded_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* state = static_cast<DecodedCutPad*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || state->ended || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (pts >= state->cut->end_ns) {
    // The branch ends here; what the decoder pushes after it is refused as past the end, which stops the track.
    state->ended = true;
    if (PadRef peer = PadRef::adopt(gst_pad_get_peer(pad))) gst_pad_send_event(peer.get(), gst_event_new_eos());
    return GST_PAD_PROBE_OK;
  }
  const GstClockTime start = state->cut->start_ns;
  const bool reaches_start =
      GST_BUFFER_DURATION_IS_VALID(buffer) ? pts + GST_BUFFER_DURATION(buffer) > start : pts >= start;
  if (reaches_start) return GST_PAD_PROBE_OK;
  // Decoding towards the clip's start is the export moving, though nothing reaches the muxer yet.
  state->cut->activity->store(steady_now_ns());
  return GST_PAD_PROBE_DROP;
}

// The data of the decoder's new-pad handler. The references are weak so that the handler never keeps the
// pipeline or the muxer alive.
struct ExportPadContext {
  ExportPadContext(GstElement* pipeline_element, GstElement* mux_element) {
    g_weak_ref_init(&pipeline, pipeline_element);
    g_weak_ref_init(&mux, mux_element);
  }
  ~ExportPadContext() {
    g_weak_ref_clear(&pipeline);
    g_weak_ref_clear(&mux);
  }
  ExportPadContext(const ExportPadContext&) = delete;
  ExportPadContext& operator=(const ExportPadContext&) = delete;

  GWeakRef pipeline;
  GWeakRef mux;
  std::optional<std::filesystem::path> watermark;
  float crop_offset = 0.0f;
  std::shared_ptr<std::atomic<bool>> video_linked;
  std::shared_ptr<std::atomic<bool>> audio_linked;
  std::shared_ptr<DecodedDataGate> gate;
  std::shared_ptr<BranchFailure> failure;
  std::shared_ptr<const DecodedCut> cut;  // set when the range is cut at the decoder rather than sought
};

void cut_at_the_decoder(GstPad* pad, const ExportPadContext& context) {
  if (!context.cut) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, cut_decoded_buffer, new DecodedCutPad{context.cut, false},
                    [](gpointer data) { delete static_cast<DecodedCutPad*>(data); });
}

// Keeps the branch's text for the export and wakes the export's bus loop.
void report_branch_failure(GstElement* pipeline, ExportPadContext& context, const char* kind,
                           const std::string& text) {
  std::fprintf(stderr, "[Export] %s branch failed: %s\n", kind, text.c_str());
  context.failure->set(text);
  gst_element_post_message(pipeline, gst_message_new_application(GST_OBJECT(pipeline),
                                                                 gst_structure_new_empty(branch_failed_message)));
}

// Runs on the decoder's streaming thread: the first video pad and the first audio pad each get their branch.
void on_export_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* context = static_cast<ExportPadContext*>(data);
  ElementRef pipeline = ElementRef::adopt(static_cast<GstElement*>(g_weak_ref_get(&context->pipeline)));
  ElementRef mux = ElementRef::adopt(static_cast<GstElement*>(g_weak_ref_get(&context->mux)));
  if (!pipeline || !mux) return;

  CapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  if (!caps || gst_caps_get_size(caps.get()) == 0) return;
  const gchar* kind = gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));

  if (g_str_has_prefix(kind, "video/")) {
    if (context->video_linked->exchange(true)) return;
    context->gate->hold(pad);
    cut_at_the_decoder(pad, *context);
    Status linked = link_export_video_branch(pipeline.get(), mux.get(), pad, caps.get(), context->crop_offset,
                                             context->watermark);
    if (!linked) report_branch_failure(pipeline.get(), *context, "video", linked.error());
  } else if (g_str_has_prefix(kind, "audio/")) {
    if (context->audio_linked->exchange(true)) return;
    context->gate->hold(pad);
    cut_at_the_decoder(pad, *context);
    Status linked = link_export_audio_branch(pipeline.get(), mux.get(), pad);
    if (!linked) report_branch_failure(pipeline.get(), *context, "audio", linked.error());
  }
}

// Seconds of the source to a seek position; a negative time counts as 0.
guint64 seek_position(double secs) {
  const double ns = secs * nanoseconds_per_second;
  return ns > 0.0 ? static_cast<guint64>(ns) : 0;
}

std::string export_error_text(GstMessage* message) {
  GError* raw_error = nullptr;
  gchar* raw_debug = nullptr;
  gst_message_parse_error(message, &raw_error, &raw_debug);
  ErrorPtr error(raw_error);
  GCharPtr debug(raw_debug);
  GCharPtr source(GST_MESSAGE_SRC(message) != nullptr ? gst_object_get_path_string(GST_MESSAGE_SRC(message))
                                                      : nullptr);
  auto optional_text = [](const gchar* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
  };
  return "Export error from " + debug_optional(optional_text(source.get())) + ": " +
         (error ? error->message : "") + " debug=" + debug_optional(optional_text(debug.get()));
}

// From the first state change on, the pipeline goes to NULL whenever the export ends (not waited on).
class StopOnExit {
 public:
  explicit StopOnExit(GstElement* pipeline) : pipeline_(pipeline) {}
  ~StopOnExit() { gst_element_set_state(pipeline_, GST_STATE_NULL); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  GstElement* pipeline_;
};

// The file sink truncates its file when it opens it, before the source has read anything: an output that is the
// input under any spelling (the same path, a link to it, a path through other folders) would destroy it.
bool names_the_same_file(const std::string& input, const std::string& output) {
  std::error_code unknown;
  const bool same = std::filesystem::equivalent(input, output, unknown);
  return !unknown && same;
}

// The file sink opens its location for writing and truncates it: only a regular file (through a link or not)
// or a name that does not exist yet is an output. A folder fails late, a device or a socket is no place for a
// clip, and a FIFO without a reader would hold the export for good.
bool is_regular_or_new(const std::string& output) {
  struct stat info {};
  if (::lstat(output.c_str(), &info) != 0) return errno == ENOENT;
  return ::stat(output.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

float clip_export_progress(std::int64_t position_ns, double start_secs, double end_secs) {
  const double position_secs = static_cast<double>(position_ns) / nanoseconds_per_second;
  const double fraction = (position_secs - start_secs) / std::max(end_secs - start_secs, minimum_range_secs);
  return static_cast<float>(std::clamp(fraction, 0.0, 1.0));
}

namespace {

Status export_through_pipeline(const std::string& input, const std::string& output, double start_secs,
                               double end_secs, float crop_offset,
                               const std::optional<std::filesystem::path>& watermark,
                               const ClipProgressEmitter& emitter) {
  if (Status initialised = init_gstreamer(); !initialised) return initialised;
  if (!(start_secs < end_secs)) return make_error("Clip end must be after start");
  if (end_secs * nanoseconds_per_second >= seekable_limit_ns)
    return make_error("Clip end is beyond the longest seekable time");
  if (names_the_same_file(input, output)) return make_error("Clip output must not be the input file");
  if (!is_regular_or_new(output)) return make_error("Clip output must be a regular file or a new file");

  {
    std::error_code ignored;
    const std::filesystem::path folder = std::filesystem::path(output).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  }

  ElementRef pipeline = ElementRef::borrow(gst_pipeline_new(nullptr));
  ElementRef source = make_element("filesrc");
  if (!source) return make_error("Failed to create filesrc");
  ElementRef decoder = make_element("decodebin", "dec");
  if (!decoder) return make_error("Failed to create decodebin");
  ElementRef mux = make_element("mp4mux", "clip_mux");
  if (!mux) return make_error("Failed to create mp4mux");
  ElementRef sink = make_element("filesink");
  if (!sink) return make_error("Failed to create filesink");
  g_object_set(source.get(), "location", input.c_str(), nullptr);
  // The file sink does not wait for data to reach PAUSED: the data is held back until the seek (see
  // DecodedDataGate), so the preroll ends when the decoder has offered its pads and the branches stand.
  g_object_set(sink.get(), "location", output.c_str(), "async", FALSE, nullptr);

  for (const ElementRef* element : {&source, &decoder, &mux, &sink})
    if (!gst_bin_add(GST_BIN(pipeline.get()), element->get())) return make_error("Failed to add export elements");
  if (Status linked = link_elements(source.get(), decoder.get()); !linked)
    return make_error("Failed to link filesrc → decodebin: " + linked.error());
  if (Status linked = link_elements(mux.get(), sink.get()); !linked)
    return make_error("Failed to link mux → filesink: " + linked.error());

  auto activity = std::make_shared<MuxerActivity>(steady_now_ns());
  std::shared_ptr<const DecodedCut> cut;
  if (std::optional<FragmentIndex> index = read_fragment_index(input);
      index && seek_misplaces_samples(*index, start_secs))
    cut = std::make_shared<const DecodedCut>(
        DecodedCut{seek_position(start_secs), seek_position(end_secs), activity});

  auto gate = std::make_shared<DecodedDataGate>();
  auto* context = new ExportPadContext(pipeline.get(), mux.get());
  context->watermark = watermark;
  context->crop_offset = std::clamp(crop_offset, 0.0f, 1.0f);
  context->video_linked = std::make_shared<std::atomic<bool>>(false);
  context->audio_linked = std::make_shared<std::atomic<bool>>(false);
  context->gate = gate;
  auto failure = std::make_shared<BranchFailure>();
  context->failure = failure;
  context->cut = cut;
  g_signal_connect_data(decoder.get(), "pad-added", G_CALLBACK(on_export_pad_added), context,
                        [](gpointer data, GClosure*) { delete static_cast<ExportPadContext*>(data); },
                        GConnectFlags(0));

  StopOnExit stop(pipeline.get());
  if (gst_element_set_state(pipeline.get(), GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
    return make_error("Failed to pause export pipeline" + drain_bus_errors(pipeline.get()));
  if (gst_element_get_state(pipeline.get(), nullptr, nullptr, preroll_wait) == GST_STATE_CHANGE_FAILURE)
    return make_error("Export preroll failed" + drain_bus_errors(pipeline.get()));
  // The branches are built during the preroll: one that could not be is the export's failure.
  if (std::optional<std::string> failed = failure->get()) return make_error(*failed);

  // The seek goes in at a decoded pad and so straight to the demuxer, which seeks every stream. Sent to the
  // pipeline, it would travel up through the muxer, whose output is in bytes, and GStreamer would complain
  // about a time seek on it at every export (to no effect on the file).
  GstEvent* seek = gst_event_new_seek(1.0, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                      GST_SEEK_TYPE_SET, seek_position(start_secs), GST_SEEK_TYPE_SET,
                                      seek_position(end_secs));
  PadRef decoded = gate->any_held_pad();
  if (cut) {
    gst_event_unref(seek);
  } else {
    const bool seeked =
        decoded ? gst_pad_send_event(decoded.get(), seek) : gst_element_send_event(pipeline.get(), seek);
    if (!seeked) return make_error("Failed to seek export pipeline to clip range");
  }
  gate->open();

  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return make_error("Failed to start export pipeline" + drain_bus_errors(pipeline.get()));
  BusRef bus = BusRef::adopt(gst_element_get_bus(pipeline.get()));
  if (!bus) return make_error("Export pipeline has no bus");

  // Whatever leaves the muxer shows the export moving; the watch goes with the pipeline.
  activity->store(steady_now_ns());
  if (PadRef mux_out = PadRef::adopt(gst_element_get_static_pad(mux.get(), "src"))) {
    gst_pad_add_probe(
        mux_out.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
          (*static_cast<std::shared_ptr<MuxerActivity>*>(data))->store(steady_now_ns());
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<MuxerActivity>(activity),
        [](gpointer data) { delete static_cast<std::shared_ptr<MuxerActivity>*>(data); });
  }

  emit_clip_export_progress(emitter, 0.0f);
  Status outcome;
  const auto stall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(stall_limit).count();
  for (;;) {
    MessagePtr message(gst_bus_timed_pop_filtered(
        bus.get(), bus_poll, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_APPLICATION)));
    if (std::optional<std::string> failed = failure->get()) {
      outcome = make_error(*failed);
      break;
    }
    if (!message) {
      if (steady_now_ns() - activity->load() > stall_ns) {
        outcome = make_error("Export stalled: nothing was written for " + std::to_string(stall_limit.count()) + " s");
        break;
      }
      gint64 position = 0;
      if (gst_element_query_position(pipeline.get(), GST_FORMAT_TIME, &position))
        emit_clip_export_progress(emitter, clip_export_progress(position, start_secs, end_secs));
      continue;
    }
    if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_APPLICATION) continue;
    if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) outcome = make_error(export_error_text(message.get()));
    break;
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  if (outcome) emit_clip_export_progress(emitter, 1.0f);
  return outcome;
}

}  // namespace

Status run_clip_export(const std::string& input, const std::string& output, double start_secs, double end_secs,
                       float crop_offset, const std::optional<std::filesystem::path>& watermark,
                       const ClipProgressEmitter& emitter) {
  Status outcome = export_through_pipeline(input, output, start_secs, end_secs, crop_offset, watermark, emitter);
  // The export's frames (hundreds of megabytes at full HD) were freed with its pipeline.
  give_back_freed_memory();
  return outcome;
}

}  // namespace kelvane
