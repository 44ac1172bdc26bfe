// Reading back what a recording wrote, independently of the program: the MP4 file's top-level boxes, and
// ffprobe's view of its packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::testing {

struct Mp4Box {
  std::string type;
  std::uint64_t size = 0;
  // False for a last box that runs past the end of the file (a write cut short).
  bool whole = true;
};

// The file's top-level boxes in file order.
std::vector<Mp4Box> top_level_boxes(const std::string& path);
int count_boxes(const std::vector<Mp4Box>& boxes, const std::string& type);

// The time from the first video packet's start to the last one's end, by ffprobe's reading of every packet;
// 0 when ffprobe reads none.
double video_packet_span(const std::string& path);
// How many video packets ffprobe reads.
int video_packet_count(const std::string& path);
// For each video packet ffprobe reads, in file order, whether it is a key frame.
std::vector<bool> video_key_frames(const std::string& path);
// What ffmpeg decodes of a file's picture from the start to the end, without seeking (a fragmented file cut
// short has no index to seek by): each frame's byte size in the given pixel format, and for a failure message
// ffmpeg's exit status and what it said.
struct DecodedFrames {
  std::vector<std::size_t> sizes;
  int exit_status = -1;
  std::string errors;
};
DecodedFrames decoded_video_frames(const std::string& path, const std::string& pixel_format);
// "exit status N" and the error text, for a failure message.
std::string describe(const DecodedFrames& decoded);

}  // namespace kelvane::testing
