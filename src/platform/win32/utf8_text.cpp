/*
 * Decodes bytes into UTF-16 and rejects no input: malformed UTF-8 yields replacement characters,
 * and Latin-1 maps one byte to one unit. The UTF-8 loop classifies the lead byte, checks and
 * gathers the continuation bytes, then passes the finished code point to a helper that splits
 * large values into surrogate pairs.
 */
#include "platform/win32/utf8_text.hpp"

namespace kelvane::win32 {
namespace {

constexpr char16_t replacement = 0xFFFD;

void append_code_point(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
    return;
  }
  // U+1F600 leaves 0xF600 here: the upper bits, 0x3D, give 0xD83D and the low ten, 0x200, give
  // 0xDE00.
  code_point -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

}  // namespace

std::u16string utf16_from_utf8(std::string_view bytes) {
  std::u16string out;
  // Enough for any input, since no sequence yields more units than it has bytes.
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++at;
      continue;
    }
    int length = 0;
    char32_t code_point = 0;
    // The range of the second byte excludes overlong forms, surrogates and values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
      out.push_back(replacement);
      ++at;
      continue;
    }
    std::size_t next = at + 1;
    bool well_formed = true;
    for (int index = 1; index < length; ++index, ++next) {
      if (next >= bytes.size()) {
        well_formed = false;
        break;
      }
      const auto unit = static_cast<unsigned char>(bytes[next]);
      const unsigned char min = index == 1 ? low : 0x80;
      const unsigned char max = index == 1 ? high : 0xBF;
      if (unit < min || unit > max) {
        well_formed = false;
        break;
      }
      code_point = (code_point << 6) | (unit & 0x3F);
    }
    if (!well_formed) {
      // The maximal well-formed prefix is replaced by one U+FFFD and reading goes on at the offending byte.
      out.push_back(replacement);
      // At least one byte past the lead's position, so the loop advances: E2 82 41 gives one
      // U+FFFD, then 'A'.
      at = next;
      continue;
    }
    append_code_point(out, code_point);
    at = next;
  }
  return out;
}

std::u16string utf16_from_latin1(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  // The cast prevents sign extension where char is signed: 0xE9 becomes U+00E9, not 0xFFE9.
  for (char byte : bytes) out.push_back(static_cast<unsigned char>(byte));
  return out;
}

}  // namespace kelvane::win32
