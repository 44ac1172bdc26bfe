// The recordings list over a folder of real files, with ffprobe as the independent reader of durations.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "export_media.hpp"
#include "gstreamer/recordings_list.hpp"
#include "support/call_harness.hpp"
#include "support/child_process.hpp"

namespace kelvane {
namespace {

using testing::TempDir;

// Builds folders of real and fake recordings, scans them, and compares the listed order, sizes,
// times and durations with what lstat and ffprobe say of the same files. The main fixture fills
// one folder for its whole suite, and its tests only read it, so they can share it in any order.
// Tests that need another folder state, such as fragmented, empty, missing or very old, make a
// folder of their own. The last tests cover the JSON form of one entry and the list_recordings
// command that answers with an array of them.
void set_modified(const std::string& path, std::int64_t secs, long nanos) {
  const struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path << ": " << strerror(errno);
}

// The stream is a temporary, so the file is flushed and closed when the statement ends; a time set
// on it afterwards is not overwritten by a late write.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The order in which the system lists the folder, which files of one time keep.
std::vector<std::string> listing_order(const std::string& dir) {
  // Names are copied out because readdir may reuse its entry on the next call. The result also
  // holds "." and "..", which does no harm as callers only look up particular names.
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  for (const dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) names.push_back(entry->d_name);
  closedir(listing);
  return names;
}

// A key that is absent reads as a JSON null here instead of throwing, because the probe answer is
// a modifiable temporary.
double probed_duration(const std::string& path) { return testing::number(testing::probe(path)["format"]["duration"]); }

// One folder for the whole suite: making the media is the slow part.
class RecordingsList : public ::testing::Test {
 protected:
  // Makes the media first and sets the times last, since writing or copying a file gives it a
  // fresh time. The movie.mkv file is a real video left out for its name alone, whereas broken.mp4
  // is listed for its name although nothing in it can be decoded. The upper-case clip.MP4 shows
  // that the case of the ending does not matter.
  static void SetUpTestSuite() {
    folder = new TempDir("kelvane-recordings");
    const std::string& dir = folder->path();
    testing::SourceSpec small{.width = 64, .height = 64, .seconds = 1.0, .fps = 10, .audio = false};
    testing::make_source(dir + "/one.mp4", small);
    small.seconds = 2.0;
    small.audio = true;
    testing::make_source(dir + "/two.mp4", small);
    small.seconds = 1.5;
    small.audio = false;
    testing::make_source(dir + "/clip.MP4", small);
    testing::make_source(dir + "/movie.mkv", small);
    std::filesystem::copy_file(dir + "/one.mp4", dir + "/same-time-a.mp4");
    std::filesystem::copy_file(dir + "/one.mp4", dir + "/same-time-b.mp4");
    // A name that is not valid UTF-8 still names a real file, whose duration is read through its real bytes.
    std::filesystem::copy_file(dir + "/one.mp4", dir + "/bad\xff" "name.mp4");
    write_text(dir + "/notes.txt", "not a recording");
    write_text(dir + "/broken.mp4", "this is not a video at all");
    write_text(dir + "/.mp4", "a hidden file whose only dot comes first");
    write_text(dir + "/track.m4a", "m4a is not mp4");
    write_text(dir + "/old.mp4v", "mp4v is not mp4");
    std::filesystem::create_directory(dir + "/old.mp4");
    // One link leads to a real recording and is listed under its own name; the other leads nowhere
    // and must be left out, as must the folder named like a recording.
    std::filesystem::create_symlink(dir + "/two.mp4", dir + "/linked.mp4");
    std::filesystem::create_symlink(dir + "/nowhere.mp4", dir + "/dangling.mp4");

    // Newest first: two, linked, clip, broken, bad-name, then the two of one time, then one.
    const std::map<std::string, std::pair<std::int64_t, long>> times = {
        {"two.mp4", {1700000600, 0}},           {"linked.mp4", {1700000500, 999999999}},
        {"clip.MP4", {1700000400, 123456789}}, {"broken.mp4", {1700000300, 0}},
        {"bad\xff" "name.mp4", {1700000200, 0}}, {"same-time-a.mp4", {1700000100, 500000000}},
        {"same-time-b.mp4", {1700000100, 500000000}}, {"one.mp4", {1600000000, 1000000}},
    };
    // Links get their own time here, not their target's, so linked.mp4 can sort apart from
    // two.mp4.
    for (const auto& [name, time] : times) set_modified(dir + "/" + name, time.first, time.second);
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  // Static because GoogleTest makes a new fixture object for each test, while the folder has to
  // last from the suite's set-up to its tear-down.
  static TempDir* folder;
};
TempDir* RecordingsList::folder = nullptr;

TEST_F(RecordingsList, ListsRegularMp4FilesNewestFirstWithTheirSizesTimesAndDurations) {
  const std::string& dir = folder->path();
  auto listed = scan_recordings(dir);
  ASSERT_TRUE(listed) << listed.error();

  std::vector<std::string> names;
  for (const RecordingFile& file : *listed) names.push_back(file.name);
  // Files of one time keep the system's listing order.
  const std::vector<std::string> order = listing_order(dir);
  // Which of the two copies comes first depends on the file system, so the expected order is taken
  // from a listing of the same unchanged folder. This holds only if the sort by time is stable.
  const auto a_at = std::find(order.begin(), order.end(), "same-time-a.mp4");
  const auto b_at = std::find(order.begin(), order.end(), "same-time-b.mp4");
  const std::string first_of_pair = a_at < b_at ? "same-time-a.mp4" : "same-time-b.mp4";
  const std::string second_of_pair = a_at < b_at ? "same-time-b.mp4" : "same-time-a.mp4";
  // The invalid byte 0xFF shows up as EF BF BD, the UTF-8 form of the replacement character
  // U+FFFD.
  const std::vector<std::string> expected = {"two.mp4",        "linked.mp4",     "clip.MP4",
                                             "broken.mp4",     "bad\xEF\xBF\xBDname.mp4", first_of_pair,
                                             second_of_pair,   "one.mp4"};
  EXPECT_EQ(names, expected);

  struct Expected {
    std::string real_name;
    std::uint64_t modified_ms;
    double duration;  // NaN: ffprobe's duration of the real file
  };
  // Times are cut to whole milliseconds, not rounded: 1700000500 s and 999999999 ns give
  // 1700000500999, where rounding would give 1700000501000.
  const std::map<std::string, Expected> details = {
      {"two.mp4", {"two.mp4", 1700000600000, NAN}},
      {"linked.mp4", {"linked.mp4", 1700000500999, NAN}},
      {"clip.MP4", {"clip.MP4", 1700000400123, NAN}},
      {"broken.mp4", {"broken.mp4", 1700000300000, 0.0}},
      {"bad\xEF\xBF\xBDname.mp4", {"bad\xff" "name.mp4", 1700000200000, NAN}},
      {"same-time-a.mp4", {"same-time-a.mp4", 1700000100500, NAN}},
      {"same-time-b.mp4", {"same-time-b.mp4", 1700000100500, NAN}},
      {"one.mp4", {"one.mp4", 1600000000001, NAN}},
  };
  for (const RecordingFile& file : *listed) {
    SCOPED_TRACE(file.name);
    const Expected& want = details.at(file.name);
    // The real name is needed to reach the file, because the listed path carries the replaced
    // character and names nothing on disk.
    const std::string real_path = dir + "/" + want.real_name;
    EXPECT_EQ(file.path, dir + "/" + file.name);
    EXPECT_EQ(file.modified_ms, want.modified_ms);
    struct stat own {};
    // lstat does not follow links, so linked.mp4 is expected with the size of the link itself,
    // even though its duration is that of the video it leads to.
    ASSERT_EQ(lstat(real_path.c_str(), &own), 0);
    EXPECT_EQ(file.size_bytes, static_cast<std::uint64_t>(own.st_size));  // the entry's own size, as listed
    // NaN never equals itself, so the marker has to be tested with isnan.
    if (std::isnan(want.duration)) {
      const double independent = probed_duration(real_path);
      // Guards against both readers agreeing on zero; the shortest video made for this folder
      // lasts 1 second.
      ASSERT_GT(independent, 0.5);
      EXPECT_NEAR(file.duration_secs, independent, 0.05);
    } else {
      EXPECT_EQ(file.duration_secs, want.duration);
    }
  }
  // The lengths the files were made with, so that the independent reader is itself held to something.
  EXPECT_NEAR((*listed)[0].duration_secs, 2.0, 0.1);
  EXPECT_NEAR((*listed)[2].duration_secs, 1.5, 0.1);
  EXPECT_NEAR((*listed)[7].duration_secs, 1.0, 0.1);
}

TEST_F(RecordingsList, FolderTextEndingInASeparatorGetsNoSecondOne) {
  auto listed = scan_recordings(folder->path() + "/");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_FALSE(listed->empty());
  for (const RecordingFile& file : *listed) EXPECT_EQ(file.path, folder->path() + "/" + file.name);
}

// Fragmented files are listed with their real length: one written the way the recording branch writes (whose
// movie header counts from the start of the live stream, here 7 s before the recording), one fragmented by
// ffmpeg, and an ordinary MP4 beside them.
TEST(RecordingsListDurations, FragmentedFilesHaveTheirRealLength) {
  TempDir dir("kelvane-recordings-fragmented");
  const double seconds = 3.0;
  const testing::SourceSpec spec{.width = 640, .height = 360, .seconds = seconds};
  const std::string ordinary = dir.file("ordinary.mp4");
  testing::make_source(ordinary, spec);
  testing::SourceSpec fragmented = spec;
  fragmented.movflags = "frag_keyframe+empty_moov";
  testing::make_source(dir.file("by-ffmpeg.mp4"), fragmented);
  // With times that start at 7 s, a duration taken from the end time alone would come out near 10
  // s instead of 3 s.
  testing::rewrite_as_live_recording(ordinary, dir.file("like-a-recording.mp4"), 7.0);

  auto listed = scan_recordings(dir.path());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  for (const RecordingFile& file : *listed) {
    SCOPED_TRACE(file.name);
    // The tolerance is one and a half frames at 30 frames a second, or 0.05 s.
    EXPECT_NEAR(file.duration_secs, seconds, 1.5 / 30);
    EXPECT_NEAR(file.duration_secs, probed_duration(file.path), 1.5 / 30);
  }
}

TEST(RecordingsListFolders, EmptyFolderGivesAnEmptyList) {
  TempDir empty("kelvane-recordings-empty");
  auto listed = scan_recordings(empty.path());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
}

TEST(RecordingsListFolders, MissingFolderFailsWithTheSystemsMessage) {
  TempDir parent("kelvane-recordings-missing");
  const std::string missing = parent.path() + "/not here";
  auto listed = scan_recordings(missing);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Failed to read " + missing + ": No such file or directory");

  // A path that exists but is a plain file must fail too, with the system's other message, and not
  // count as a list of one.
  const std::string file = parent.path() + "/plain.mp4";
  write_text(file, "x");
  auto not_a_folder = scan_recordings(file);
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error(), "Failed to read " + file + ": Not a directory");
}

TEST(RecordingsListFolders, TimeBefore1970CountsAsZero) {
  TempDir dir("kelvane-recordings-old");
  const std::string file = dir.file("ancient.mp4");
  write_text(file, "x");
  // One day before the epoch is -86400000 ms. Converted unchecked to an unsigned 64-bit number it
  // would wrap to 18446744073623151616 and make the oldest file look like the newest.
  const struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) GTEST_SKIP() << "this file system keeps no time before 1970";
  auto listed = scan_recordings(dir.path());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].modified_ms, 0u);
  EXPECT_EQ((*listed)[0].duration_secs, 0.0);
}

TEST(RecordingFileJson, KeysInOrderAndShortestDoubles) {
  RecordingFile file{"/videos/a \"b\".mp4", "a \"b\".mp4", 1234567890123ull, 1700000000123ull, 12.5};
  // Compares the whole text, so key order, escaped quotes and integers beyond 32 bits are held at
  // once.
  EXPECT_EQ(write_json(file).dump(),
            R"({"path":"/videos/a \"b\".mp4","name":"a \"b\".mp4","sizeBytes":1234567890123,)"
            R"("modifiedMs":1700000000123,"durationSecs":12.5})");
  file.duration_secs = 0.0;
  EXPECT_EQ(write_json(file)["durationSecs"].dump(), "0.0");
  file.duration_secs = 0.1;
  EXPECT_EQ(write_json(file)["durationSecs"].dump(), "0.1");
  // This is the next double after 3.0; printing 16 significant digits would lose the difference,
  // so the 17th must be kept.
  file.duration_secs = 3.0000000000000004;
  EXPECT_EQ(write_json(file)["durationSecs"].dump(), "3.0000000000000004");
  // JSON has no form for NaN, so it is written as null.
  file.duration_secs = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(write_json(file)["durationSecs"].dump(), "null");
}

TEST_F(RecordingsList, CommandAnswersTheListAsAJsonArray) {
  auto answer = testing::call_command("list_recordings", nlohmann::json{{"dir", folder->path()}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_TRUE(answer.value.is_array());
  ASSERT_EQ(answer.value.size(), 8u);
  const auto& first = answer.value[0];
  std::vector<std::string> keys;
  // The keys are compared in the order they are met, which works only while the answer keeps
  // insertion order; sorted keys would put durationSecs first.
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "sizeBytes", "modifiedMs", "durationSecs"}));
  EXPECT_EQ(first["name"], "two.mp4");
  EXPECT_TRUE(first["sizeBytes"].is_number_unsigned());
  EXPECT_EQ(first["modifiedMs"], 1700000600000ull);

  // A failed scan reaches the caller as an answer that is not ok, with the scan's message as its
  // value.
  auto missing = testing::call_command("list_recordings", nlohmann::json{{"dir", folder->path() + "/gone"}});
  EXPECT_EQ(missing, (testing::Answer{false, "Failed to read " + folder->path() + "/gone: No such file or directory"}));
}

}  // namespace
}  // namespace kelvane
