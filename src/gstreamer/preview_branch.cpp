#include "gstreamer/preview_branch.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "gstreamer/capture_source.hpp"
#include "gstreamer/diagnostics.hpp"
#include "gstreamer/element_props.hpp"
#include "gstreamer/gst_ptr.hpp"
#include "gstreamer/preview_frame_slot.hpp"

namespace kelvane {

namespace {

constexpr int preview_width = 1920;
constexpr int preview_height = 1080;
constexpr int preview_fps = 15;
constexpr int preview_jpeg_quality = 90;
// A slow preview drops its oldest frames instead of holding back the tee's other branches.
constexpr std::uint32_t preview_queue_buffers = 2;

// The download element that brings the source's GPU frames into system memory; none for other sources.
const char* download_factory(const std::string& source_factory) {
  if (source_factory == d3d11_capture_factory) return "d3d11download";
  if (source_factory == d3d12_capture_factory) return "d3d12download";
  return nullptr;
}

struct Stage {
  const char* factory;
  const char* name;
};

constexpr Stage preview_stages[] = {
    {"videoconvert", "preview_videoconvert"}, {"videoscale", "preview_videoscale"},
    {"videorate", "preview_videorate"},       {"capsfilter", "preview_capsfilter"},
    {"jpegenc", "preview_jpegenc"},           {"fakesink", "preview_fakesink"},
};

CapsPtr preview_caps() {
  return CapsPtr(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, preview_width, "height", G_TYPE_INT,
                                     preview_height, "framerate", GST_TYPE_FRACTION, preview_fps, 1, nullptr));
}

// A source brought back by a switch starts its segment again, the same one it had before, while its frames go
// on carrying the stream's running time. At a new segment the rate element counts from the segment's start
// again and fills the whole stream so far with copies of the last frame, all encoded at once, and the new
// source.s caps and allocation query wait in the branch.s queue behind them: the longer the stream has run,
// the video stops. The repeat changes nothing else, so the branch does not take it.
GstPadProbeReturn drop_repeated_segment(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  GstEvent* current = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (current == nullptr) return GST_PAD_PROBE_OK;
  const GstSegment* now = nullptr;
  const GstSegment* next = nullptr;
  gst_event_parse_segment(current, &now);
  gst_event_parse_segment(event, &next);
  const bool repeated = gst_segment_is_equal(now, next);
  gst_event_unref(current);
  return repeated ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// The branch shows 15 frames a second whatever the stream's rate, and its rate element keeps, for each of its
// output slots, the input frame nearest to it. Frames that it would drop anyway are dropped before the queue, so
// that they are neither converted nor scaled first (three of every four at 60 frames a second). A frame passes
// when it is the first to reach a slot, allowing half a frame early: the frame nearest each slot still reaches
// the rate element, which picks the same pictures it would pick from every frame.
struct PreviewThinning {
  GstClockTime next_slot = GST_CLOCK_TIME_NONE;  // running time of the next slot to fill
  GstClockTime last_seen = GST_CLOCK_TIME_NONE;
};

constexpr GstClockTime preview_frame_time = GST_SECOND / preview_fps;

GstPadProbeReturn thin_to_preview_rate(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* thinning = static_cast<PreviewThinning*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  GstClockTime running = GST_BUFFER_PTS(buffer);
  if (GstEvent* segment_event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(segment_event, &segment);
    if (segment->format == GST_FORMAT_TIME)
      running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    gst_event_unref(segment_event);
  }
  if (!GST_CLOCK_TIME_IS_VALID(running)) return GST_PAD_PROBE_OK;
  // Time going back (a new segment) starts the slots afresh.
  if (GST_CLOCK_TIME_IS_VALID(thinning->last_seen) && running < thinning->last_seen)
    thinning->next_slot = GST_CLOCK_TIME_NONE;
  thinning->last_seen = running;

  const GstClockTime early =
      GST_BUFFER_DURATION_IS_VALID(buffer) ? std::min(GST_BUFFER_DURATION(buffer) / 2, preview_frame_time / 2)
                                           : preview_frame_time / 4;
  if (GST_CLOCK_TIME_IS_VALID(thinning->next_slot) && running + early < thinning->next_slot) return GST_PAD_PROBE_DROP;
  thinning->next_slot = ((running + early) / preview_frame_time + 1) * preview_frame_time;
  return GST_PAD_PROBE_OK;
}

// Handed an RGB picture (what the screen sources give), jpegenc writes an RGB JPEG: every colour at full
// resolution, about 2.7 times the bytes of the usual 4:2:0 JPEG, slower to make, to encode in Base64 and for the
// page to decode, 15 times a second. Of the formats the encoder takes, it is therefore offered I420 alone, which
// the converter makes from any source ahead of the scaler, which then scales 1.5 bytes a pixel instead of 4.
// The samples are made as a JPEG reader takes them, full range with the BT.601 matrix (the encoder writes them
// as they come, and a picture the size of the preview would otherwise be converted for video: limited range,
// BT.709, which the page's decoder shows greyed and with its greens and reds too bright).
GstPadProbeReturn offer_only_i420(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* answer = nullptr;
  gst_query_parse_caps_result(query, &answer);
  if (answer == nullptr) return GST_PAD_PROBE_OK;
  static GstStaticCaps i420 = GST_STATIC_CAPS("video/x-raw, format=(string)I420, colorimetry=(string)1:4:0:0");
  CapsPtr wanted(gst_static_caps_get(&i420));
  CapsPtr narrowed(gst_caps_intersect_full(answer, wanted.get(), GST_CAPS_INTERSECT_FIRST));
  if (!gst_caps_is_empty(narrowed.get())) gst_query_set_caps_result(query, narrowed.get());
  return GST_PAD_PROBE_OK;
}

// Whether the linked chain can take the frames the tee receives. The converter passes frames in any memory
// through as they are, so a chain that lacks its download element links all the same; this tells it apart
// before the first frame would fail to negotiate.
bool takes_tee_frames(GstElement* video_tee, GstElement* chain_input) {
  PadRef tee_sink = PadRef::adopt(gst_element_get_static_pad(video_tee, "sink"));
  PadRef input = PadRef::adopt(gst_element_get_static_pad(chain_input, "sink"));
  if (!tee_sink || !input) return true;
  CapsPtr offered(gst_pad_peer_query_caps(tee_sink.get(), nullptr));
  CapsPtr accepted(gst_pad_query_caps(input.get(), nullptr));
  return !offered || !accepted || gst_caps_can_intersect(offered.get(), accepted.get());
}

}  // namespace

void attach_preview_branch(GstElement* pipeline, GstElement* video_tee, const std::string& source_factory) {
  ElementRef queue = make_element("queue", "preview_queue");
  if (!queue) {
    write_stderr_line("[Preview] queue unavailable, skipping preview");
    return;
  }
  set_nick(queue.get(), "leaky", "downstream");
  set_uint(queue.get(), "max-size-buffers", preview_queue_buffers);
  set_uint64(queue.get(), "max-size-time", 0);
  set_uint(queue.get(), "max-size-bytes", 0);

  // Chain order: queue, download when there is one, then the stages.
  std::vector<ElementRef> chain;
  chain.push_back(std::move(queue));
  if (const char* download = download_factory(source_factory)) {
    // Without a download element the chain is tried all the same; its link then tells whether it can work.
    if (ElementRef element = make_element(download, "preview_download")) chain.push_back(std::move(element));
  }
  for (const Stage& stage : preview_stages) {
    ElementRef element = make_element(stage.factory, stage.name);
    if (!element) {
      write_stderr_line(std::string("[Preview] ") + stage.factory + " unavailable, skipping preview");
      return;
    }
    chain.push_back(std::move(element));
  }
  GstElement* jpegenc = chain[chain.size() - 2].get();
  GstElement* fakesink = chain.back().get();
  set_caps(chain[chain.size() - 3].get(), preview_caps().get());
  set_int(jpegenc, "quality", preview_jpeg_quality);
  set_bool(fakesink, "sync", false);

  PadRef entry = PadRef::adopt(gst_element_get_static_pad(chain.front().get(), "sink"));
  if (entry) {
    gst_pad_add_probe(entry.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, drop_repeated_segment, nullptr, nullptr);
    gst_pad_add_probe(entry.get(), GST_PAD_PROBE_TYPE_BUFFER, thin_to_preview_rate, new PreviewThinning(),
                      [](gpointer data) { delete static_cast<PreviewThinning*>(data); });
  }
  PadRef jpeg_sink = PadRef::adopt(gst_element_get_static_pad(jpegenc, "sink"));
  if (jpeg_sink)
    gst_pad_add_probe(jpeg_sink.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PULL),
                      offer_only_i420, nullptr, nullptr);
  PadRef jpeg_src = PadRef::adopt(gst_element_get_static_pad(jpegenc, "src"));
  if (jpeg_src) gst_pad_add_probe(jpeg_src.get(), GST_PAD_PROBE_TYPE_BUFFER, preview_frame_probe, nullptr, nullptr);

  for (const ElementRef& element : chain) {
    if (!gst_bin_add(GST_BIN(pipeline), element.get())) {
      write_stderr_line("[Preview] Failed to add preview elements to pipeline, skipping");
      return;
    }
  }
  bool linked = true;
  for (std::size_t i = 1; i < chain.size() && linked; ++i) linked = gst_element_link(chain[i - 1].get(), chain[i].get());
  if (!linked || !takes_tee_frames(video_tee, chain.front().get())) {
    write_stderr_line("[Preview] Failed to link preview chain, skipping");
    return;
  }
  if (!gst_element_link(video_tee, chain.front().get())) {
    write_stderr_line("[Preview] Failed to link tee \xE2\x86\x92 preview queue, skipping");
    return;
  }
  write_stdout_line("[Preview] Preview branch attached (" + source_factory +
                    " \xE2\x86\x92 1920x1080 @15fps JPEG q90)");
}

GstPadProbeReturn preview_frame_probe(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  // Encoded before the slot is taken, so a reader never waits for more than the swap.
  GCharPtr encoded(g_base64_encode(map.data, map.size));
  std::string text(encoded.get());
  {
    auto locked = preview_frame_slot().lock();
    locked.guard->jpeg_base64.swap(text);
  }
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

}  // namespace kelvane
