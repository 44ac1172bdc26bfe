/*
 * Turns a thumbnail's text back into packed RGB pixels and compares or prints single colours taken
 * from them. A text that fails at a decoding step gives nothing instead of a partial picture.
 */
#include "test_pictures.hpp"

#include <glib.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <memory>

namespace kelvane::testing {

std::optional<Picture> decode_thumbnail(const std::string& base64_text) {
  if (base64_text.empty()) return std::nullopt;
  gsize length = 0;
  // The deleter is g_free because GLib allocated the bytes.
  std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(base64_text.c_str(), &length), g_free);
  if (!bytes || length == 0) return std::nullopt;
  std::unique_ptr<void, int (*)(void*)> decoder(tjInitDecompress(), tjDestroy);
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  // The header is read first, because its width and height size the pixel buffer.
  if (tjDecompressHeader3(decoder.get(), bytes.get(), length, &width, &height, &subsampling, &colourspace) != 0)
    return std::nullopt;
  Picture picture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  // A pitch of 0 means rows without padding, width * 3 bytes apart, as Picture::at expects.
  if (tjDecompress2(decoder.get(), bytes.get(), length, picture.rgb.data(), width, 0, height, TJPF_RGB, 0) != 0)
    return std::nullopt;
  return picture;
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}

std::string describe(Rgb colour) {
  return "(" + std::to_string(colour.red) + ", " + std::to_string(colour.green) + ", " + std::to_string(colour.blue) +
         ")";
}

}  // namespace kelvane::testing
