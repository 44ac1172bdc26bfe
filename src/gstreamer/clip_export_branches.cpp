#include "gstreamer/clip_export_branches.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "gstreamer/element_links.hpp"
#include "gstreamer/element_props.hpp"
#include "gstreamer/gst_ptr.hpp"
#include "gstreamer/h264_encoder.hpp"
#include "gstreamer/path_text.hpp"

namespace kelvane {

namespace {

constexpr double nine_by_sixteen = 0.5625;
constexpr int default_width = 1920;
constexpr int default_height = 1080;
constexpr int clip_width = 1080;
constexpr int clip_height = 1920;
constexpr int watermark_offset = -24;  // negative: counted from the right and bottom edges
constexpr double watermark_alpha = 0.9;
constexpr std::uint32_t clip_bitrate_kbps = 20000;
constexpr std::int32_t clip_key_frame_interval = 120;
constexpr int aac_bitrate = 128000;
// The scale to 1080 x 1920 is the branch's heaviest step before the encoder; split over a few threads and
// decoupled from the encoder by a queue, it runs beside the encoding instead of before each frame's
// (an 8 s clip of a 1080p60 recording: 6.70 s -> 5.61 s wall at the same CPU time, on an idle machine).
constexpr guint scale_threads = 4;

// Float to 32-bit integer the saturating way: out-of-range values give the nearest limit, NaN gives 0.
std::int32_t saturating_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::int32_t clear_lowest_bit(std::int32_t value) { return value & ~std::int32_t{1}; }

// The kept extent (even, at least 2) and where the window starts within the `total` - kept pixels removed.
struct CropSpan {
  std::int32_t removed = 0;
  std::int32_t start = 0;
};

CropSpan crop_span(std::int32_t total, double kept_exact, float crop_offset) {
  std::int32_t kept = clear_lowest_bit(saturating_int(std::round(kept_exact)));
  if (kept < 3) kept = 2;
  const std::int64_t removed64 = std::int64_t{total} - kept;
  const std::int32_t removed = removed64 > 0 ? static_cast<std::int32_t>(removed64) : 0;
  // The offset is placed in single precision, as the page gives it.
  const float placed = std::round(crop_offset * static_cast<float>(removed));
  std::int32_t start = clear_lowest_bit(saturating_int(static_cast<double>(placed)));
  if (start < 0) start = 0;
  if (start > removed) start = removed;
  return CropSpan{removed, start};
}

int int_field(const GstStructure* structure, const char* name, int fallback) {
  int value = 0;
  return gst_structure_get_int(structure, name, &value) ? value : fallback;
}

// GStreamer reads pixels without a stated shape as square.
bool has_square_pixels(const GstStructure* structure) {
  int numerator = 1, denominator = 1;
  if (!gst_structure_get_fraction(structure, "pixel-aspect-ratio", &numerator, &denominator)) return true;
  return numerator == denominator && numerator > 0;
}

// Every branch element is made unnamed; GStreamer's automatic names tell them apart in the texts.
Result<ElementRef> make_export_element(const char* factory) {
  ElementRef element = make_element(factory);
  if (!element) return make_error(std::string("Failed to create ") + factory);
  return element;
}

ElementRef make_x264_export_encoder() { return make_element("x264enc"); }

// Adds, links in order, links the last to the muxer, brings to the pipeline's state, then links the decoder's
// pad to the first. The texts differ between the two branches only by their words.
struct BranchTexts {
  const char* add_failed;
  const char* link_failed;
  const char* mux_link_failed;
  const char* no_sink;
  const char* pad_link_failed;
};

Status attach_branch(GstElement* pipeline, GstElement* mux, GstPad* pad, const std::vector<ElementRef>& chain,
                     const BranchTexts& texts) {
  for (const ElementRef& element : chain)
    if (!gst_bin_add(GST_BIN(pipeline), element.get())) return make_error(texts.add_failed);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    Status linked = link_elements(chain[i].get(), chain[i + 1].get());
    if (!linked) return make_error(texts.link_failed + linked.error());
  }
  Status to_mux = link_elements(chain.back().get(), mux);
  if (!to_mux) return make_error(texts.mux_link_failed + to_mux.error());
  for (const ElementRef& element : chain)
    if (!gst_element_sync_state_with_parent(element.get()))
      return make_error("Failed to sync " + element_name(element.get()));
  PadRef sink = PadRef::adopt(gst_element_get_static_pad(chain.front().get(), "sink"));
  if (!sink) return make_error(texts.no_sink);
  const GstPadLinkReturn result = gst_pad_link(pad, sink.get());
  if (GST_PAD_LINK_FAILED(result)) return make_error(std::string(texts.pad_link_failed) + pad_link_result_name(result));
  return Status();
}

}  // namespace

ExportCrop compute_export_crop(const GstStructure* structure, float crop_offset) {
  const int width = int_field(structure, "width", default_width);
  const int height = int_field(structure, "height", default_height);
  const double ratio = static_cast<double>(width) / static_cast<double>(height);
  ExportCrop crop;
  if (ratio > nine_by_sixteen) {
    const CropSpan columns = crop_span(width, static_cast<double>(height) * nine_by_sixteen, crop_offset);
    crop.left = columns.start;
    crop.right = columns.removed - columns.start;
  } else {
    const CropSpan rows = crop_span(height, static_cast<double>(width) / nine_by_sixteen, crop_offset);
    crop.top = rows.start;
    crop.bottom = rows.removed - rows.start;
  }
  return crop;
}

Status link_export_video_branch(GstElement* pipeline, GstElement* mux, GstPad* pad, GstCaps* caps,
                                float crop_offset, const std::optional<std::filesystem::path>& watermark) {
  const GstStructure* structure = caps != nullptr && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0)
                                                                                  : nullptr;
  if (structure == nullptr) return make_error("video caps has no structure");
  const ExportCrop crop = compute_export_crop(structure, crop_offset);

  std::vector<ElementRef> chain;
  auto add = [&chain](const char* factory) -> Result<GstElement*> {
    auto made = make_export_element(factory);
    if (!made) return make_error(made.error());
    chain.push_back(std::move(made).value());
    return chain.back().get();
  };

  if (auto queue = add("queue"); !queue) return make_error(queue.error());
  if (auto convert = add("videoconvert"); !convert) return make_error(convert.error());
  auto cropper = add("videocrop");
  if (!cropper) return make_error(cropper.error());
  g_object_set(*cropper, "left", crop.left, "right", crop.right, "top", crop.top, "bottom", crop.bottom, nullptr);
  auto scale = add("videoscale");
  if (!scale) return make_error(scale.error());
  // The window is cut to the clip's shape already: the scale fills the frame, never adds a border.
  g_object_set(*scale, "n-threads", scale_threads, "add-borders", FALSE, nullptr);
  auto size_filter = add("capsfilter");
  if (!size_filter) return make_error(size_filter.error());
  CapsPtr size_caps(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, clip_width, "height", G_TYPE_INT,
                                        clip_height, nullptr));
  // A window of square pixels becomes a clip of square pixels, shown at 9:16; left free, the scaler would
  // carry the window's rounding to even columns (608 for 607.5) into the pixels' shape. A source of other
  // pixels (a recording stretched to the full frame) keeps the shape the scaler works out for it.
  if (has_square_pixels(structure))
    gst_caps_set_simple(size_caps.get(), "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
  g_object_set(*size_filter, "caps", size_caps.get(), nullptr);
  if (watermark && file_exists(*watermark)) {
    auto overlay = add("gdkpixbufoverlay");
    if (!overlay) return make_error(overlay.error());
    g_object_set(*overlay, "location", path_text(*watermark).c_str(), "offset-x", watermark_offset, "offset-y",
                 watermark_offset, "alpha", watermark_alpha, nullptr);
  }
  if (auto convert = add("videoconvert"); !convert) return make_error(convert.error());

  ElementRef encoder = make_element("nvh264enc");
  if (!encoder) {
    encoder = make_x264_export_encoder();
    if (!encoder) return make_error("No H.264 encoder for export (tried nvh264enc, x264enc)");
    // Left free, x264enc negotiates 4:4:4 with the converter, which players and the posting platforms refuse.
    auto pin = add("capsfilter");
    if (!pin) return make_error(pin.error());
    CapsPtr i420(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr));
    g_object_set(*pin, "caps", i420.get(), nullptr);
  }
  tune_h264_encoder(encoder.get(), clip_bitrate_kbps, clip_key_frame_interval);
  if (auto encoder_queue = add("queue"); !encoder_queue) return make_error(encoder_queue.error());
  chain.push_back(std::move(encoder));
  if (auto parse = add("h264parse"); !parse) return make_error(parse.error());

  return attach_branch(pipeline, mux, pad, chain,
                       BranchTexts{"Failed to add video branch", "Failed to link video branch: ",
                                   "Failed to link h264parse → mux: ", "video queue has no sink",
                                   "Failed to link decodebin → video queue: "});
}

Status link_export_audio_branch(GstElement* pipeline, GstElement* mux, GstPad* pad) {
  std::vector<ElementRef> chain;
  for (const char* factory : {"queue", "audioconvert", "audioresample"}) {
    auto made = make_export_element(factory);
    if (!made) return make_error(made.error());
    chain.push_back(std::move(made).value());
  }
  ElementRef encoder = make_element("voaacenc");
  if (encoder) {
    g_object_set(encoder.get(), "bitrate", aac_bitrate, nullptr);
  } else {
    encoder = make_element("avenc_aac");
    if (!encoder) return make_error("No AAC encoder for export (tried voaacenc, avenc_aac)");
  }
  chain.push_back(std::move(encoder));
  auto parse = make_export_element("aacparse");
  if (!parse) return make_error(parse.error());
  chain.push_back(std::move(parse).value());

  return attach_branch(pipeline, mux, pad, chain,
                       BranchTexts{"Failed to add audio branch", "Failed to link audio branch: ",
                                   "Failed to link aacparse → mux: ", "audio queue has no sink",
                                   "Failed to link decodebin → audio queue: "});
}

}  // namespace kelvane
