// What a fragmented MP4 file says about its own timing: each track's fragments with their decode times and
// lengths, and the random-access table at the file's end. GStreamer's MP4 reader trusts that table for seeks
// and for the first fragment's times, and GStreamer's own fragmented writer fills it with times that are not
// the file's, so the recordings list and the clip export read the file's real times here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

struct TrackFragment {
  std::uint64_t moof_offset = 0;
  std::uint64_t decode_time = 0;  // in the track's timescale
  std::uint64_t duration = 0;     // the sum of the fragment's sample durations, same scale
};

struct RandomAccessEntry {
  std::uint64_t time = 0;  // in the track's timescale
  std::uint64_t moof_offset = 0;
};

struct FragmentedTrack {
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 0;
  std::vector<TrackFragment> fragments;    // in file order
  std::vector<RandomAccessEntry> entries;  // the random-access table's entries for this track, in its order
};

struct FragmentIndex {
  std::vector<FragmentedTrack> tracks;
  bool has_random_access_table = false;
};

// The index of `path` when it is a fragmented MP4 (its movie box announces fragments); none for an ordinary
// MP4, a file of another kind, or one that cannot be read.
std::optional<FragmentIndex> read_fragment_index(const std::string& path);

// The media duration in seconds from the fragments: from the earliest first decode time to the latest end of
// a track's last fragment. None when no track has a fragment.
std::optional<double> fragmented_duration_secs(const FragmentIndex& index);

// Whether a time seek to `target_secs` would make GStreamer's MP4 reader place the clip wrongly: it picks the
// fragment from the random-access table and, where that fragment's decode time is 0, takes the table's time
// for the fragment's first sample; a table whose times are not the fragments' then shifts a track or starts
// it after the target.
bool seek_misplaces_samples(const FragmentIndex& index, double target_secs);

}  // namespace kelvane
