/*
 * Reads the box structure of a fragmented MP4 file into per-track fragment times and seek entries,
 * then answers questions about duration and seeking from that index alone. The walk over top-level
 * boxes follows file order, and the order matters: moov supplies timescales and default durations,
 * moof boxes then add fragments, and mfra attaches its entries to tracks that already have
 * fragments. Until a moov with an mvex has been seen, moof and mfra are passed over. Other boxes,
 * media data included, are stepped over by size without reading their contents.
 */
#include "gstreamer/fragment_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace kelvane {

namespace {

// A movie or fragment header larger than this is not one we read (ours are a few kilobytes).
constexpr std::uint64_t max_header_box = 64ull << 20;

// The parameter type takes a four-letter literal with its terminator. Packing the first letter
// highest matches what Bytes::read(4) gives for a type field, and the cast to uint8_t keeps a
// negative char from spreading its sign bits.
std::uint32_t fourcc(const char (&text)[5]) {
  return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
         (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

// Big-endian reads within one box's bytes; a read past the end marks the reader failed and gives 0.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint64_t read(std::size_t width) {
    // pos_ stays at or below size_, so the subtraction cannot wrap. Failure is sticky, which lets
    // callers make several reads in a row and test failed() once afterwards.
    if (failed_ || size_ - pos_ < width) {
      failed_ = true;
      return 0;
    }
    std::uint64_t value = 0;
    // The bytes 00 00 01 2C give 300. A width above 8 would push the leading bytes out of the
    // result.
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data_[pos_ + i];
    pos_ += width;
    return value;
  }
  void skip(std::size_t width) {
    if (failed_ || size_ - pos_ < width) {
      failed_ = true;
      return;
    }
    pos_ += width;
  }
  bool failed() const { return failed_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// A nested box's payload begins at the parent's payload plus start plus header, and is size -
// header bytes long.
struct Box {
  std::uint32_t type = 0;
  std::uint64_t start = 0;   // offset of the box's first byte in its parent
  std::uint64_t header = 0;  // 8 or 16
  std::uint64_t size = 0;    // the whole box
};

// The children of a box held in memory, in order; stops at the first malformed one.
std::vector<Box> children(const std::uint8_t* data, std::uint64_t size) {
  std::vector<Box> boxes;
  std::uint64_t offset = 0;
  while (size - offset >= 8) {
    Bytes bytes(data + offset, size - offset);
    Box box;
    box.start = offset;
    box.size = bytes.read(4);
    box.type = std::uint32_t(bytes.read(4));
    box.header = 8;
    // A size field of 1 announces a 64-bit size after the type, and 0 means that the box reaches
    // to the end of its parent.
    if (box.size == 1) {
      box.size = bytes.read(8);
      box.header = 16;
    } else if (box.size == 0) {
      box.size = size - offset;
    }
    // The lower bound guarantees progress and keeps size - header from wrapping in the callers.
    // The upper bound keeps the payload inside the parent's bytes, so nested walks need no further
    // range check.
    if (bytes.failed() || box.size < box.header || box.size > size - offset) break;
    boxes.push_back(box);
    offset += box.size;
  }
  return boxes;
}

// The first match wins. The pointer refers into the vector, so the vector must outlive it and stay
// unchanged.
const Box* child(const std::vector<Box>& boxes, std::uint32_t type) {
  for (const Box& box : boxes)
    if (box.type == type) return &box;
  return nullptr;
}

class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool open() const { return fd_ >= 0; }
  std::uint64_t size() const {
    // This moves the descriptor's position, which does not disturb read() because pread takes its
    // own offset. A failed lseek counts as an empty file.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    return end > 0 ? std::uint64_t(end) : 0;
  }
  bool read(std::uint64_t offset, std::uint8_t* out, std::size_t length) const {
    std::size_t done = 0;
    while (done < length) {
      // pread may deliver less than was asked, so the loop continues from what has arrived. End of
      // file before length bytes is a failure, just like an error.
      const ssize_t got = ::pread(fd_, out + done, length - done, off_t(offset + done));
      if (got <= 0) return false;
      done += std::size_t(got);
    }
    return true;
  }

 private:
  int fd_;
};

struct TrackDefaults {
  std::uint32_t timescale = 0;
  std::uint32_t sample_duration = 0;
};

// tkhd's track id and mdhd's timescale of every trak, and each track's default sample duration from trex.
std::map<std::uint32_t, TrackDefaults> read_movie(const std::vector<std::uint8_t>& moov, bool& fragmented) {
  std::map<std::uint32_t, TrackDefaults> tracks;
  const std::vector<Box> top = children(moov.data(), moov.size());
  for (const Box& trak : top) {
    if (trak.type != fourcc("trak")) continue;
    const std::uint8_t* trak_data = moov.data() + trak.start + trak.header;
    const std::vector<Box> inside = children(trak_data, trak.size - trak.header);
    const Box* tkhd = child(inside, fourcc("tkhd"));
    const Box* mdia = child(inside, fourcc("mdia"));
    if (tkhd == nullptr || mdia == nullptr) continue;
    Bytes header(trak_data + tkhd->start + tkhd->header, tkhd->size - tkhd->header);
    const std::uint64_t version = header.read(1);
    // Three flag bytes and two timestamps precede the id, and version 1 has 64-bit timestamps. The
    // id is therefore at payload byte 12 in version 0 and at byte 20 in version 1; mdhd's
    // timescale below lies at the same places.
    header.skip(3 + (version == 1 ? 16 : 8));
    const auto track_id = std::uint32_t(header.read(4));
    const std::uint8_t* mdia_data = trak_data + mdia->start + mdia->header;
    const std::vector<Box> media = children(mdia_data, mdia->size - mdia->header);
    const Box* mdhd = child(media, fourcc("mdhd"));
    if (header.failed() || mdhd == nullptr) continue;
    Bytes media_header(mdia_data + mdhd->start + mdhd->header, mdhd->size - mdhd->header);
    const std::uint64_t media_version = media_header.read(1);
    media_header.skip(3 + (media_version == 1 ? 16 : 8));
    const auto timescale = std::uint32_t(media_header.read(4));
    // This creates the track's entry. A trak without a readable tkhd and mdhd gets none, and its
    // trex default is then ignored below.
    if (!media_header.failed()) tracks[track_id].timescale = timescale;
  }
  const Box* mvex = child(top, fourcc("mvex"));
  // The presence of mvex alone decides that the file is fragmented, even if it holds no usable
  // trex.
  fragmented = mvex != nullptr;
  if (mvex != nullptr) {
    const std::uint8_t* mvex_data = moov.data() + mvex->start + mvex->header;
    for (const Box& trex : children(mvex_data, mvex->size - mvex->header)) {
      if (trex.type != fourcc("trex")) continue;
      Bytes bytes(mvex_data + trex.start + trex.header, trex.size - trex.header);
      bytes.skip(4);
      const auto track_id = std::uint32_t(bytes.read(4));
      bytes.skip(4);
      const auto duration = std::uint32_t(bytes.read(4));
      if (!bytes.failed() && tracks.count(track_id) != 0) tracks[track_id].sample_duration = duration;
    }
  }
  return tracks;
}

// One traf: its track, decode time and the summed durations of its runs.
void read_traf(const std::uint8_t* data, std::uint64_t size, std::uint64_t moof_offset,
               const std::map<std::uint32_t, TrackDefaults>& defaults,
               std::map<std::uint32_t, FragmentedTrack>& tracks) {
  const std::vector<Box> boxes = children(data, size);
  const Box* tfhd = child(boxes, fourcc("tfhd"));
  if (tfhd == nullptr) return;
  Bytes header(data + tfhd->start + tfhd->header, tfhd->size - tfhd->header);
  header.skip(1);
  const std::uint64_t flags = header.read(3);
  const auto track_id = std::uint32_t(header.read(4));
  // The optional fields are stored in the order of their flag bits, so those present must be
  // skipped to reach the duration. With flags 0x0A, the description index is skipped and the next
  // four bytes are the default duration.
  if (flags & 0x01) header.skip(8);  // base data offset
  if (flags & 0x02) header.skip(4);  // sample description index
  const auto known = defaults.find(track_id);
  // The movie's default applies unless this header carries its own; an unknown track starts from
  // 0.
  std::uint64_t default_duration = known != defaults.end() ? known->second.sample_duration : 0;
  if (flags & 0x08) default_duration = header.read(4);
  if (header.failed()) return;

  TrackFragment fragment;
  fragment.moof_offset = moof_offset;
  bool has_decode_time = false;
  for (const Box& box : boxes) {
    Bytes bytes(data + box.start + box.header, box.size - box.header);
    if (box.type == fourcc("tfdt")) {
      const std::uint64_t version = bytes.read(1);
      bytes.skip(3);
      fragment.decode_time = bytes.read(version == 1 ? 8 : 4);
      // A truncated tfdt counts as absent, so the start is taken from the previous fragment below.
      has_decode_time = !bytes.failed();
    } else if (box.type == fourcc("trun")) {
      bytes.skip(1);
      const std::uint64_t run_flags = bytes.read(3);
      const std::uint64_t count = bytes.read(4);
      if (run_flags & 0x001) bytes.skip(4);
      if (run_flags & 0x004) bytes.skip(4);
      // Size of one sample's record, four bytes for every field its flags announce. Flags 0x300
      // give 8: a duration to add, then four bytes to skip.
      const std::size_t entry = ((run_flags & 0x100) ? 4 : 0) + ((run_flags & 0x200) ? 4 : 0) +
                                ((run_flags & 0x400) ? 4 : 0) + ((run_flags & 0x800) ? 4 : 0);
      if (bytes.failed()) continue;
      if (!(run_flags & 0x100)) {
        // A run without its own durations has equal samples: 30 samples of 512 ticks add 15360.
        fragment.duration += count * default_duration;
        continue;
      }
      // The count comes from the file and can exceed what the box holds, so a failed read ends the
      // loop. That failed read adds 0.
      for (std::uint64_t i = 0; i < count && !bytes.failed(); ++i) {
        fragment.duration += bytes.read(4);
        bytes.skip(entry - 4);
      }
    }
  }
  // The track's entry appears with its first fragment, which is what lets read_random_access find
  // it later.
  FragmentedTrack& track = tracks[track_id];
  track.track_id = track_id;
  // A track missing from the movie keeps its initial timescale here.
  if (known != defaults.end()) track.timescale = known->second.timescale;
  // Without its own decode time a fragment follows on from the track's previous one.
  if (!has_decode_time && !track.fragments.empty())
    fragment.decode_time = track.fragments.back().decode_time + track.fragments.back().duration;
  track.fragments.push_back(fragment);
}

void read_random_access(const std::vector<std::uint8_t>& mfra, std::map<std::uint32_t, FragmentedTrack>& tracks) {
  for (const Box& tfra : children(mfra.data(), mfra.size())) {
    if (tfra.type != fourcc("tfra")) continue;
    Bytes bytes(mfra.data() + tfra.start + tfra.header, tfra.size - tfra.header);
    const std::uint64_t version = bytes.read(1);
    bytes.skip(3);
    const auto track_id = std::uint32_t(bytes.read(4));
    const std::uint64_t sizes = bytes.read(4);
    const std::uint64_t count = bytes.read(4);
    // Three two-bit fields each hold a byte length minus one, for the traf, trun and sample
    // numbers after an entry's offset. A value of 0 gives 3 bytes to skip and 0x3F gives 12.
    const std::size_t numbers = std::size_t(((sizes >> 4) & 3) + 1 + ((sizes >> 2) & 3) + 1 + (sizes & 3) + 1);
    const auto found = tracks.find(track_id);
    if (bytes.failed() || found == tracks.end()) continue;
    for (std::uint64_t i = 0; i < count && !bytes.failed(); ++i) {
      RandomAccessEntry entry;
      entry.time = bytes.read(version == 1 ? 8 : 4);
      entry.moof_offset = bytes.read(version == 1 ? 8 : 4);
      bytes.skip(numbers);
      // An entry cut off by the end of the box is dropped, while those before it stay.
      if (!bytes.failed()) found->second.entries.push_back(entry);
    }
  }
}

// The file position comes in separately because the top-level walk leaves box.start at 0. The
// caller must have checked that size is at least header, or the subtraction would wrap. The limit
// is tested before resize, so a huge size field cannot cause a huge allocation.
bool read_box(const File& file, std::uint64_t offset, const Box& box, std::vector<std::uint8_t>& out) {
  if (box.size - box.header > max_header_box) return false;
  out.resize(std::size_t(box.size - box.header));
  return file.read(offset + box.header, out.data(), out.size());
}

// The timescale must not be 0; the index meets this because tracks without one are left out of it.
double seconds(std::uint64_t ticks, std::uint32_t timescale) {
  return static_cast<double>(ticks) / static_cast<double>(timescale);
}

}  // namespace

std::optional<FragmentIndex> read_fragment_index(const std::string& path) {
  File file(path);
  if (!file.open()) return std::nullopt;
  const std::uint64_t size = file.size();

  std::map<std::uint32_t, TrackDefaults> defaults;
  std::map<std::uint32_t, FragmentedTrack> tracks;
  bool fragmented = false;
  bool has_table = false;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> body;
  // Every pass moves past one whole top-level box of at least 8 bytes, so the walk ends within the file.
  while (size - offset >= 8) {
    std::uint8_t head[16];
    if (!file.read(offset, head, 8)) break;
    Bytes bytes(head, 8);
    Box box;
    box.size = bytes.read(4);
    box.type = std::uint32_t(bytes.read(4));
    box.header = 8;
    if (box.size == 1) {
      // The second half of the header is read just for the 64-bit form, since an ordinary box may
      // end the file after 8 bytes.
      if (size - offset < 16 || !file.read(offset + 8, head + 8, 8)) break;
      box.size = Bytes(head + 8, 8).read(8);
      box.header = 16;
    } else if (box.size == 0) {
      box.size = size - offset;
    }
    if (box.size < box.header || box.size > size - offset) break;

    if (box.type == fourcc("moov")) {
      // Failures weigh differently by box. Without a readable moov there is no index, an
      // unreadable moof ends the walk but keeps the fragments found so far, and an unreadable mfra
      // merely leaves has_table false.
      if (!read_box(file, offset, box, body)) return std::nullopt;
      defaults = read_movie(body, fragmented);
      if (!fragmented) return std::nullopt;
    } else if (box.type == fourcc("moof") && fragmented) {
      if (!read_box(file, offset, box, body)) break;
      for (const Box& traf : children(body.data(), body.size()))
        if (traf.type == fourcc("traf"))
          read_traf(body.data() + traf.start + traf.header, traf.size - traf.header, offset, defaults, tracks);
    } else if (box.type == fourcc("mfra") && fragmented) {
      if (read_box(file, offset, box, body)) {
        has_table = true;
        read_random_access(body, tracks);
      }
    }
    offset += box.size;
  }
  // This also covers a walk that ended before it met any moov.
  if (!fragmented) return std::nullopt;

  FragmentIndex index;
  index.has_random_access_table = has_table;
  // Tracks without a timescale cannot be expressed in seconds. The map hands over the rest in
  // ascending track id.
  for (auto& [id, track] : tracks)
    if (track.timescale != 0) index.tracks.push_back(std::move(track));
  return index;
}

// Measures from the earliest track start to the latest track end, converting to seconds first
// because timescales differ between tracks. With video from 1.0 to 11.0 and audio from 0.5 to
// 10.5, the result is 10.5. The first and last fragments in file order stand for a track's bounds.
std::optional<double> fragmented_duration_secs(const FragmentIndex& index) {
  std::optional<double> first;
  std::optional<double> last;
  for (const FragmentedTrack& track : index.tracks) {
    if (track.fragments.empty()) continue;
    const double begins = seconds(track.fragments.front().decode_time, track.timescale);
    const TrackFragment& final_fragment = track.fragments.back();
    const double ends = seconds(final_fragment.decode_time + final_fragment.duration, track.timescale);
    first = first ? std::min(*first, begins) : begins;
    last = last ? std::max(*last, ends) : ends;
  }
  if (!first || !last) return std::nullopt;
  return std::max(*last - *first, 0.0);
}

// Replays the table lookup for each track and compares the chosen entry with the fragment it
// points to. One track that disagrees is enough for true; tracks without entries have no say.
bool seek_misplaces_samples(const FragmentIndex& index, double target_secs) {
  if (!index.has_random_access_table) return false;
  for (const FragmentedTrack& track : index.tracks) {
    if (track.entries.empty()) continue;
    // The reader's choice: the last entry at or before the target, else the first.
    const RandomAccessEntry* chosen = &track.entries.front();
    // The scan does not stop early, so among entries with equal times the last one is taken. With
    // entries at 0, 2 and 4 seconds and a target of 3, the one at 2 is chosen.
    for (const RandomAccessEntry& entry : track.entries)
      if (seconds(entry.time, track.timescale) <= target_secs) chosen = &entry;
    // Both offsets count from the start of the file, so equality identifies the moof. An entry
    // that matches no fragment read from the file counts as misplaced.
    const auto fragment = std::find_if(track.fragments.begin(), track.fragments.end(),
                                       [&](const TrackFragment& f) { return f.moof_offset == chosen->moof_offset; });
    if (fragment == track.fragments.end()) return true;
    // A decode time of 0 is not taken: the table's time stands in for it.
    if (fragment->decode_time == 0 && chosen->time != 0) return true;
    // A fragment that begins after the target loses the clip's first moments (a track's first fragment may
    // begin late: nothing of that track comes before it).
    if (fragment != track.fragments.begin() && seconds(fragment->decode_time, track.timescale) > target_secs)
      return true;
  }
  return false;
}

}  // namespace kelvane
