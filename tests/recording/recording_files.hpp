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
// The byte size of each video frame ffmpeg decodes from the start to the end, in the given pixel format, without
// seeking (a fragmented file cut short has no index to seek by).
std::vector<std::size_t> decoded_video_frame_sizes(const std::string& path, const std::string& pixel_format);

}  // namespace kelvane::testing
