#include "export_media.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "support/child_process.hpp"

namespace kelvane::testing {

namespace {

constexpr const char* time_limit = "120";  // seconds for any one ffmpeg or ffprobe run

void write_band_picture(const std::string& path, int width, int height) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << width << " " << height << "\n255\n";
  std::string row(static_cast<std::size_t>(width), '\0');
  for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = static_cast<char>(band_level(x / band_width));
  for (int y = 0; y < height; ++y) out << row;
}

}  // namespace

int band_level(int index) {
  const int base = index % 2 == 0 ? 24 : 150;
  return base + 6 * ((index / 2) % 16);
}

void make_source(const std::string& path, const SourceSpec& spec) {
  std::vector<std::string> argv = {"timeout", time_limit, "ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  const std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
  const std::string seconds = std::to_string(spec.seconds);
  const std::string rate = std::to_string(spec.fps);
  std::vector<std::string> video_options;
  if (spec.video) {
    if (spec.picture == "bands") {
      const std::string picture = path + ".bands.pgm";
      write_band_picture(picture, spec.width, spec.height);
      argv.insert(argv.end(), {"-loop", "1", "-framerate", rate, "-t", seconds, "-i", picture});
      video_options = {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0"};
    } else if (spec.picture == "counter") {
      argv.insert(argv.end(), {"-f", "lavfi", "-t", seconds, "-i",
                               "color=c=gray:s=" + size + ":r=" + rate + ",format=gray,geq=lum='2*N'"});
      video_options = {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", rate};
    } else {
      argv.insert(argv.end(), {"-f", "lavfi", "-t", seconds, "-i", "testsrc2=size=" + size + ":rate=" + rate});
      video_options = {"-c:v", spec.video_codec, "-g", rate};
      if (spec.video_codec == "libx264") video_options.insert(video_options.end(), {"-preset", "ultrafast"});
    }
    video_options.insert(video_options.end(), {"-pix_fmt", spec.pixel_format});
  }
  if (spec.audio)
    argv.insert(argv.end(), {"-f", "lavfi", "-t", seconds, "-i", "sine=frequency=440:sample_rate=48000"});
  argv.insert(argv.end(), video_options.begin(), video_options.end());
  if (spec.audio) argv.insert(argv.end(), {"-c:a", spec.audio_codec, "-b:a", "128k"});
  argv.push_back(path);
  int status = -1;
  run_and_capture(argv, &status);
  if (status != 0) throw std::runtime_error("ffmpeg could not make " + path);
}

nlohmann::json probe(const std::string& path) {
  int status = -1;
  const std::string out = run_and_capture(
      {"timeout", time_limit, "ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path},
      &status);
  nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
  if (status != 0 || parsed.is_discarded()) return nlohmann::json::object();
  return parsed;
}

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

double number(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return std::stod(value.get<std::string>());
  return std::nan("");
}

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

std::optional<double> crossing_near(const std::vector<std::uint8_t>& row, double near, int from_level, int to_level,
                                    int reach) {
  const double middle = (from_level + to_level) / 2.0;
  const int first = std::max(0, static_cast<int>(near) - reach);
  const int last = std::min(static_cast<int>(row.size()) - 2, static_cast<int>(near) + reach);
  for (int i = first; i <= last; ++i) {
    const double a = row[static_cast<std::size_t>(i)];
    const double b = row[static_cast<std::size_t>(i + 1)];
    if (a != b && (a - middle) * (b - middle) <= 0) return i + 0.5 + (middle - a) / (b - a);
  }
  return std::nullopt;
}

}  // namespace kelvane::testing
