// File paths as the media works hand them to GStreamer and to the page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane {

// The text as valid UTF-8, with what is not valid replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// The path as UTF-8 text (see valid_utf8).
std::string path_text(const std::filesystem::path& path);

// True when the file's metadata can be read.
bool file_exists(const std::filesystem::path& path);

}  // namespace kelvane
