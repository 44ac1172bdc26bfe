/*
 * Makes the videos that export tests feed in and measures the ones they get back. Encoding,
 * probing and decoding run ffmpeg or ffprobe as child processes, while the rewrite into fragmented
 * MP4 runs a GStreamer pipeline in this process. A failed tool run or pipeline throws, except in
 * probe, which returns an empty object that stream_of and count_streams read as having no streams.
 * The synthetic pictures encode position or time as grey levels, so a decoded pixel tells where or
 * when it came from.
 */
#include "export_media.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <gst/gst.h>

#include "gstreamer/gst_ptr.hpp"
#include "gstreamer/gst_setup.hpp"
#include "support/child_process.hpp"

namespace kelvane::testing {

namespace {

// Handed to timeout as text; a run that exceeds it ends with a non-zero status and so takes the
// same path as any other failure.
constexpr const char* time_limit = "120";  // seconds for any one ffmpeg or ffprobe run

void write_band_picture(const std::string& path, int width, int height) {
  std::ofstream out(path, std::ios::binary);
  // P5 is the binary greyscale PGM format: after this header comes one byte per pixel, row by row,
  // with 255 as white.
  out << "P5\n" << width << " " << height << "\n255\n";
  std::string row(static_cast<std::size_t>(width), '\0');
  for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = static_cast<char>(band_level(x / band_width));
  for (int y = 0; y < height; ++y) out << row;
}

}  // namespace

// Even bands run from 24 to 114 and odd ones from 150 to 240, so neighbours always differ by at
// least 120. Band 4 is 24 + 6 * 2 = 36 and band 5 is 150 + 6 * 2 = 162. The pattern repeats after
// 32 bands, so a level identifies a band only within such a run.
int band_level(int index) {
  const int base = index % 2 == 0 ? 24 : 150;
  return base + 6 * ((index / 2) % 16);
}

void make_source(const std::string& path, const SourceSpec& spec) {
  std::vector<std::string> argv = {"timeout", time_limit, "ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  const std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
  const std::string seconds = std::to_string(spec.seconds);
  const std::string rate = std::to_string(spec.fps);
  // Kept apart until every input is listed, because ffmpeg applies options standing before an -i
  // to that input, and the sound input is added after the picture.
  std::vector<std::string> video_options;
  if (spec.video) {
    if (spec.picture == "bands") {
      const std::string picture = path + ".bands.pgm";
      write_band_picture(picture, spec.width, spec.height);
      // The still picture is looped without end, so the -t before its -i is what bounds the
      // length.
      argv.insert(argv.end(), {"-loop", "1", "-framerate", rate, "-t", seconds, "-i", picture});
      video_options = {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0"};
    } else if (spec.picture == "counter") {
      // Frame N is painted with luma 2 * N, so frame 10 has level 20. Eight bits keep the frames
      // distinct up to frame 127, at level 254; longer sources cannot be told apart by level
      // beyond that.
      argv.insert(argv.end(), {"-f", "lavfi", "-t", seconds, "-i",
                               "color=c=gray:s=" + size + ":r=" + rate + ",format=gray,geq=lum='2*N'"});
      // Lossless coding leaves B-frames out; a near-lossless rate keeps them for the slower presets.
      video_options = {"-c:v", "libx264", "-preset", spec.x264_preset, "-g", rate};
      if (spec.x264_preset == "ultrafast") video_options.insert(video_options.end(), {"-qp", "0"});
      else video_options.insert(video_options.end(), {"-crf", "4"});
    } else {
      argv.insert(argv.end(), {"-f", "lavfi", "-t", seconds, "-i", "testsrc2=size=" + size + ":rate=" + rate});
      video_options = {"-c:v", spec.video_codec, "-g", rate};
      // The preset names belong to x264, so other encoders do not get the option.
      if (spec.video_codec == "libx264") video_options.insert(video_options.end(), {"-preset", spec.x264_preset});
    }
    // setsar changes only the declared pixel shape; the stored width and height stay as they were.
    if (!spec.pixel_shape.empty()) video_options.insert(video_options.end(), {"-vf", "setsar=" + spec.pixel_shape});
    video_options.insert(video_options.end(), {"-pix_fmt", spec.pixel_format});
  }
  if (spec.audio)
    argv.insert(argv.end(), {"-f", "lavfi", "-t", seconds, "-i", "sine=frequency=440:sample_rate=48000"});
  argv.insert(argv.end(), video_options.begin(), video_options.end());
  if (spec.audio) argv.insert(argv.end(), {"-c:a", spec.audio_codec, "-b:a", "128k"});
  if (!spec.movflags.empty()) argv.insert(argv.end(), {"-movflags", spec.movflags});
  argv.push_back(path);
  int status = -1;
  run_and_capture(argv, &status);
  if (status != 0) throw std::runtime_error("ffmpeg could not make " + path);
}

// Repackages the streams without encoding them again, into MP4 fragments of 1000 milliseconds,
// with timestamps moved by offset_secs. The input needs both an H.264 and an AAC track, since the
// pipeline names a pad for each. The paths go inside quotes in the pipeline text, so they must not
// contain a double quote.
void rewrite_as_live_recording(const std::string& input, const std::string& output, double offset_secs) {
  if (!init_gstreamer()) throw std::runtime_error("GStreamer does not start");
  // Each branch has a queue, and so a thread of its own; without them the muxer, waiting for one
  // stream, could block the demuxer that has to deliver it.
  const std::string description = "filesrc location=\"" + input + "\" ! qtdemux name=demux "
                                  "mp4mux name=mux fragment-duration=1000 ! filesink location=\"" + output + "\" "
                                  "demux.video_0 ! queue ! h264parse name=video ! mux. "
                                  "demux.audio_0 ! queue ! aacparse name=audio ! mux.";
  GError* raw_error = nullptr;
  // gst_parse_launch returns a floating reference, unlike the lookups below, which hand over a
  // full one; hence borrow here and adopt there.
  ElementRef pipeline = ElementRef::borrow(gst_parse_launch(description.c_str(), &raw_error));
  ErrorPtr error(raw_error);
  // Both are tested because gst_parse_launch can return a pipeline and still report an error.
  if (!pipeline || error) throw std::runtime_error("cannot build the rewriting pipeline");
  const auto offset = static_cast<gint64>(offset_secs * GST_SECOND);
  for (const char* name : {"video", "audio"}) {
    ElementRef parser = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), name));
    PadRef source = PadRef::adopt(gst_element_get_static_pad(parser.get(), "src"));
    // The offset is in nanoseconds, so 1.5 seconds is 1500000000. It is set before the pipeline
    // starts so that the first buffers are shifted too, and equally on both pads so that sound and
    // picture stay together.
    gst_pad_set_offset(source.get(), offset);
  }
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  BusRef bus = BusRef::adopt(gst_element_get_bus(pipeline.get()));
  // Returns null when 60 seconds pass with neither message, which counts as a failure below.
  MessagePtr message(gst_bus_timed_pop_filtered(bus.get(), 60 * GST_SECOND,
                                                GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  const bool ended = message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS;
  // Comes before the throw because a GStreamer element must be back in the NULL state when its
  // last reference is dropped.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  if (!ended) throw std::runtime_error("GStreamer could not rewrite " + input);
}

nlohmann::json probe(const std::string& path) {
  int status = -1;
  const std::string out = run_and_capture(
      {"timeout", time_limit, "ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path},
      &status);
  nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
  // A failed run and unreadable output look alike to the caller: an object without streams or
  // format.
  if (status != 0 || parsed.is_discarded()) return nlohmann::json::object();
  return parsed;
}

// Returns a copy of the first match, so the result stays valid after probed is gone.
std::optional<nlohmann::json> stream_of(const nlohmann::json& probed, const std::string& kind) {
  for (const auto& stream : probed.value("streams", nlohmann::json::array()))
    if (stream.value("codec_type", "") == kind) return stream;
  return std::nullopt;
}

int count_streams(const nlohmann::json& probed, const std::string& kind) {
  int count = 0;
  for (const auto& stream : probed.value("streams", nlohmann::json::array()))
    if (stream.value("codec_type", "") == kind) ++count;
  return count;
}

// ffprobe writes some numbers as JSON strings, durations among them. Any other type, including
// null for a missing field, gives NaN, which fails every near or ordered comparison; text that is
// not a number makes stod throw.
double number(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return std::stod(value.get<std::string>());
  return std::nan("");
}

// Placing -ss before -i seeks in the input rather than decoding and discarding from the start. The
// byte count is not checked here, so callers compare it with the size they expect before indexing.
std::vector<std::uint8_t> decode_frame(const std::string& path, double at_secs, const std::string& pixel_format) {
  int status = -1;
  const std::string out =
      run_and_capture({"timeout", time_limit, "ffmpeg", "-hide_banner", "-loglevel", "error", "-ss",
                       std::to_string(at_secs), "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                       pixel_format, "-"},
                      &status);
  if (status != 0) throw std::runtime_error("ffmpeg could not decode a frame of " + path);
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

std::size_t decoded_audio_samples(const std::string& path, std::optional<std::pair<double, double>> range) {
  std::vector<std::string> argv = {"timeout", time_limit, "ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                                   path, "-map", "0:a:0", "-ac", "1", "-ar", "48000"};
  if (range)
    argv.insert(argv.end(), {"-af", "atrim=start=" + std::to_string(range->first) + ":end=" +
                                        std::to_string(range->second)});
  argv.insert(argv.end(), {"-f", "s16le", "-"});
  int status = -1;
  const std::string out = run_and_capture(argv, &status);
  if (status != 0) throw std::runtime_error("ffmpeg could not decode the sound of " + path);
  // Mono 16-bit samples take two bytes each: one second at 48000 Hz is 96000 bytes, or 48000
  // samples.
  return out.size() / 2;
}

std::vector<double> video_frame_times(const std::string& path) {
  int status = -1;
  const std::string out = run_and_capture({"timeout", time_limit, "ffprobe", "-v", "error", "-select_streams", "v:0",
                                           "-show_entries", "packet=pts_time", "-of", "csv=p=0", path},
                                          &status);
  if (status != 0) throw std::runtime_error("ffprobe could not read the picture of " + path);
  std::vector<double> times;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    // Accepts a last line that has no newline.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (!line.empty() && line != "N/A") times.push_back(std::stod(line));
    at = end + 1;
  }
  // Packets come in decoding order, which differs from display order when there are B-frames.
  std::sort(times.begin(), times.end());
  return times;
}

// Finds where the row passes halfway between two levels, to a fraction of a pixel, with pixel
// centres at i + 0.5. For levels 24 and 150 the middle is 87; if pixel 99 is 24 and pixel 100 is
// 150, the result is 99 + 0.5 + 63 / 126 = 100. Rising and falling edges both count, and the
// leftmost one within reach wins, even if another lies closer to near.
std::optional<double> crossing_near(const std::vector<std::uint8_t>& row, double near, int from_level, int to_level,
                                    int reach) {
  const double middle = (from_level + to_level) / 2.0;
  const int first = std::max(0, static_cast<int>(near) - reach);
  // Stops at size - 2 because the loop also reads i + 1; a row of fewer than two pixels gives an
  // empty loop and no result.
  const int last = std::min(static_cast<int>(row.size()) - 2, static_cast<int>(near) + reach);
  for (int i = first; i <= last; ++i) {
    const double a = row[static_cast<std::size_t>(i)];
    const double b = row[static_cast<std::size_t>(i + 1)];
    // Requiring a != b avoids dividing by zero when both pixels sit exactly on the middle.
    if (a != b && (a - middle) * (b - middle) <= 0) return i + 0.5 + (middle - a) / (b - a);
  }
  return std::nullopt;
}

}  // namespace kelvane::testing
