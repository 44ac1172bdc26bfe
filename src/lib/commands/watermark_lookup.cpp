/*
 * Looks for the watermark image in the app's resource directory and turns both a failed directory
 * lookup and an absent file into an empty result, which lets the caller go on without it.
 */
#include "commands/watermark_lookup.hpp"

#include <cstdio>
#include <system_error>

namespace kelvane {

std::optional<std::filesystem::path> find_watermark_file(const AppHandle& app, WatermarkUser user) {
  const bool report = user == WatermarkUser::recording;
  auto dir = app.resource_dir();
  if (!dir) {
    if (report)
      std::fprintf(stderr, "[Recording] resource_dir() failed (%s); recording without watermark\n",
                   dir.error().c_str());
    return std::nullopt;
  }
  std::filesystem::path file = *dir / "watermark.png";
  // The file counts when its metadata can be read.
  std::error_code error;
  // With an error code passed in, a failed status() is reported there and does not throw.
  if (std::filesystem::exists(std::filesystem::status(file, error))) return file;
  if (report)
    std::fprintf(stderr, "[Recording] watermark.png not found at %s; recording without watermark\n",
                 file.string().c_str());
  return std::nullopt;
}

}  // namespace kelvane
