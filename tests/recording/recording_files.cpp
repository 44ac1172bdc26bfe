/*
 * Examines a media file by three separate routes: a walk over the raw bytes of its MP4 boxes,
 * ffprobe's packet list taken as JSON, and a full decode by ffmpeg whose frame listing passes
 * through a scratch file. The packet functions share one ffprobe call and differ in the entries
 * they ask for and in how they fold the resulting array. No state is kept between calls, so each
 * one reads the file afresh.
 */
#include "recording_files.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace kelvane::testing {

namespace {

// The first byte is the most significant: 00 00 01 08 with a count of 4 gives 264. A count above 8
// would shift the leading bytes out.
std::uint64_t big_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

nlohmann::json video_packets(const std::string& path, const std::string& entries = "packet=pts_time,duration_time") {
  int status = -1;
  const std::string out = run_and_capture({"timeout", "120", "ffprobe", "-v", "error", "-select_streams", "v:0",
                                           "-show_entries", entries, "-print_format", "json", path},
                                          &status);
  // Parsing without exceptions lets output that is not JSON, like JSON without packets, end as an
  // empty array, which callers read as "no packets".
  nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("packets")) return nlohmann::json::array();
  return parsed["packets"];
}

// ffprobe's JSON gives times as strings such as "0.033333"; a missing entry arrives as null and
// counts as 0.
double as_number(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return std::stod(value.get<std::string>());
  return 0;
}

}  // namespace

std::vector<Mp4Box> top_level_boxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::uint64_t file_size = static_cast<std::uint64_t>(in.tellg());
  std::vector<Mp4Box> boxes;
  std::uint64_t at = 0;
  // Each box is at least 8 bytes, so the walk ends within file_size / 8 steps.
  while (at + 8 <= file_size) {
    unsigned char header[16];
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(header), 8);
    Mp4Box box;
    box.type.assign(reinterpret_cast<const char*>(header + 4), 4);
    box.size = big_endian(header, 4);
    // A 32-bit size of 1 means that the real size follows the type as 64 bits. Where the file ends
    // before those 8 bytes, the size stays 1 and the check below records the box as cut short.
    if (box.size == 1 && at + 16 <= file_size) {
      in.read(reinterpret_cast<char*>(header + 8), 8);
      box.size = big_endian(header + 8, 8);
    } else if (box.size == 0) {
      // Size 0 means that the box runs to the end of the file.
      box.size = file_size - at;
    }
    // A box smaller than its own header cannot be stepped over reliably, so it is recorded as not
    // whole and the walk ends.
    if (box.size < 8) {
      box.whole = false;
      boxes.push_back(box);
      break;
    }
    // In a file of 1000 bytes, a box at 900 with size 200 would end at 1100: it is listed as not
    // whole, and the loop then stops.
    box.whole = at + box.size <= file_size;
    boxes.push_back(box);
    at += box.size;
  }
  return boxes;
}

int count_boxes(const std::vector<Mp4Box>& boxes, const std::string& type) {
  return static_cast<int>(std::count_if(boxes.begin(), boxes.end(), [&](const Mp4Box& b) { return b.type == type; }));
}

double video_packet_span(const std::string& path) {
  const nlohmann::json packets = video_packets(path);
  if (packets.empty()) return 0;
  // Packets come in decode order, which can differ from display order, so both ends are searched
  // for instead of taken from the first and last packet.
  double first = std::numeric_limits<double>::max();
  double last = std::numeric_limits<double>::lowest();
  for (const auto& packet : packets) {
    const double pts = as_number(packet.value("pts_time", nlohmann::json()));
    first = std::min(first, pts);
    last = std::max(last, pts + as_number(packet.value("duration_time", nlohmann::json())));
  }
  return last - first;
}

int video_packet_count(const std::string& path) { return static_cast<int>(video_packets(path).size()); }

std::vector<bool> video_key_frames(const std::string& path) {
  std::vector<bool> key_frames;
  for (const auto& packet : video_packets(path, "packet=flags"))
    key_frames.push_back(packet.value("flags", "").find('K') == 0);
  return key_frames;
}

DecodedFrames decoded_video_frames(const std::string& path, const std::string& pixel_format) {
  // One line a decoded frame, written to a file of its own so that ffmpeg's messages can be read apart:
  // stream, dts, pts, duration, size, checksum. The exit status is not judged here: a last packet cut short by
  // a kill is an error to ffmpeg, and the frames before it are what counts.
  TempDir scratch("kelvane-decoded");
  const std::string listing = scratch.file("frames.crc");
  DecodedFrames decoded;
  // The second "sh" fills $0, so "$@" starts at ffmpeg and a path with spaces stays one argument.
  // Standard output is free for the redirected messages because the frames go to the listing.
  decoded.errors = run_and_capture({"sh", "-c", "exec timeout 120 \"$@\" 2>&1", "sh", "ffmpeg",
                                    "-hide_banner", "-loglevel", "error", "-i", path, "-map", "0:v:0",
                                    "-fps_mode", "passthrough", "-pix_fmt", pixel_format, "-f", "framecrc", listing},
                                   &decoded.exit_status);
  std::ifstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
    // The size is the fifth field: a 1920 x 1080 gray frame gives 2073600. Shorter lines are
    // passed over.
    if (fields.size() >= 5) decoded.sizes.push_back(static_cast<std::size_t>(std::stoull(fields[4])));
  }
  return decoded;
}

std::string describe(const DecodedFrames& decoded) {
  const int status = decoded.exit_status;
  // 124 is the time limit's.
  const std::string ended = WIFEXITED(status)     ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                  : "wait status " + std::to_string(status);
  return "ffmpeg: " + ended + ", " + std::to_string(decoded.sizes.size()) +
         " frames; it said:\n" + decoded.errors;
}

}  // namespace kelvane::testing
