#include "gstreamer/recordings_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gst/pbutils/pbutils.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "gstreamer/fragment_index.hpp"
#include "gstreamer/gst_ptr.hpp"
#include "gstreamer/gst_setup.hpp"
#include "gstreamer/path_text.hpp"

namespace kelvane {

namespace {

constexpr GstClockTime discoverer_timeout = 5 * GST_SECOND;
constexpr double nanoseconds_per_second = 1'000'000'000.0;

struct DirCloser {
  void operator()(DIR* dir) const {
    if (dir != nullptr) closedir(dir);
  }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct DiscovererInfoUnref {
  void operator()(GstDiscovererInfo* info) const {
    if (info != nullptr) g_object_unref(info);
  }
};
using DiscovererInfoPtr = std::unique_ptr<GstDiscovererInfo, DiscovererInfoUnref>;

// The text after the last dot, when there is one that is not the name's first character (and the name is
// not "..").
bool has_mp4_extension(std::string_view name) {
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  return extension.size() == 3 && g_ascii_strncasecmp(extension.data(), "mp4", 3) == 0;
}

// The folder text as given, then "/" unless it already ends in a separator, then the name.
std::string join_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) path.push_back('/');
  path.append(name);
  return path;
}

std::uint64_t milliseconds_since_epoch(const struct timespec& time) {
  if (time.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000u + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000u;
}

double discovered_duration(GstDiscoverer* discoverer, const std::string& path) {
  if (discoverer == nullptr) return 0.0;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return 0.0;
  GError* raw_error = nullptr;
  DiscovererInfoPtr info(gst_discoverer_discover_uri(discoverer, uri.get(), &raw_error));
  ErrorPtr error(raw_error);
  if (error || !info) return 0.0;
  const GstClockTime duration = gst_discoverer_info_get_duration(info.get());
  if (!GST_CLOCK_TIME_IS_VALID(duration)) return 0.0;
  // For a fragmented file the discoverer gives the length its movie header announces, which GStreamer's
  // fragmented writer counts from the start of the live stream the recording was taken from rather than from
  // the recording's own start; the fragments themselves hold the real length.
  if (std::optional<FragmentIndex> index = read_fragment_index(path))
    if (std::optional<double> fragmented = fragmented_duration_secs(*index)) return *fragmented;
  return static_cast<double>(duration) / nanoseconds_per_second;
}

}  // namespace

nlohmann::ordered_json write_json(const RecordingFile& file) {
  nlohmann::ordered_json out;
  out["path"] = file.path;
  out["name"] = file.name;
  out["sizeBytes"] = file.size_bytes;
  out["modifiedMs"] = file.modified_ms;
  out["durationSecs"] = file.duration_secs;  // written as null when not finite
  return out;
}

Result<std::vector<RecordingFile>> scan_recordings(const std::string& dir) {
  if (Status initialised = init_gstreamer(); !initialised) return make_error(initialised.error());

  DirPtr listing(opendir(dir.c_str()));
  if (!listing) return make_error("Failed to read " + dir + ": " + std::strerror(errno));

  GError* ignored = nullptr;
  GstDiscoverer* raw_discoverer = gst_discoverer_new(discoverer_timeout, &ignored);
  g_clear_error(&ignored);
  std::unique_ptr<GstDiscoverer, detail::GObjectUnref> discoverer(raw_discoverer);

  std::vector<RecordingFile> files;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (entry == nullptr) break;  // the end, or an entry that cannot be read: the listing stops either way
    const std::string_view name = entry->d_name;
    if (!has_mp4_extension(name)) continue;

    const std::string real_path = join_path(dir, name);
    // The regular-file test follows links; size and time are the entry's own, as the listing has them.
    struct stat target {};
    struct stat own {};
    if (fstatat(dirfd(listing.get()), entry->d_name, &target, 0) != 0 || !S_ISREG(target.st_mode)) continue;
    if (fstatat(dirfd(listing.get()), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;

    RecordingFile file;
    file.size_bytes = static_cast<std::uint64_t>(own.st_size);
    file.modified_ms = milliseconds_since_epoch(own.st_mtim);
    file.duration_secs = discovered_duration(discoverer.get(), real_path);
    file.path = valid_utf8(real_path);
    file.name = valid_utf8(name);
    files.push_back(std::move(file));
  }

  std::stable_sort(files.begin(), files.end(),
                   [](const RecordingFile& a, const RecordingFile& b) { return a.modified_ms > b.modified_ms; });
  return files;
}

}  // namespace kelvane
