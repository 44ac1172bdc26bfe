/*
 * Repairs text through GLib and tests for files without throwing on errors.
 */
#include "gstreamer/path_text.hpp"

#include <system_error>

#include "gstreamer/gst_ptr.hpp"

namespace kelvane {

std::string valid_utf8(std::string_view text) {
  // The length is passed explicitly because a string_view need not end in a zero.
  GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return valid.get();
}

std::string path_text(const std::filesystem::path& path) { return valid_utf8(path.native()); }

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::status(path, error));
}

}  // namespace kelvane
