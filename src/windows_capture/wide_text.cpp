/*
 * Converts UTF-16 text to UTF-8, cuts a path down to its last named component, and compares byte
 * strings without regard to ASCII case.
 */
#include "windows_capture/wide_text.hpp"

#include "platform/win32/win32.hpp"
#include "support/utf8.hpp"

namespace kelvane {
namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Bytes outside A-Z pass unchanged, so non-ASCII letters in UTF-8 must match exactly.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string utf8_from_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t at = 0; at < units.size(); ++at) {
    char16_t unit = units[at];
    if (is_high_surrogate(unit) && at + 1 < units.size() && is_low_surrogate(units[at + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      char32_t code_point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[at + 1] - 0xDC00);
      append_utf8(out, code_point);
      // The low half is already used; without this step it would also come out as U+FFFD.
      ++at;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

// The result is a view into the caller's characters and must not outlive them.
std::u16string_view final_path_component(std::u16string_view path) {
  while (true) {
    while (!path.empty() && win32::is_path_separator(path.back())) path.remove_suffix(1);
    if (path.empty()) return {};
    std::size_t start = path.size();
    while (start > 0 && !win32::is_path_separator(path[start - 1])) --start;
    std::u16string_view component = path.substr(start);
    if (component == u"..") return {};
    if (component != u".") return component;
    // "a/b/." names b; a lone "." names nothing.
    if (start == 0) return {};
    // The rest still ends in a separator, which the next pass strips.
    path = path.substr(0, start);
  }
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal sizes keep b[at] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t at = 0; at < a.size(); ++at) {
    if (fold(a[at]) != fold(b[at])) return false;
  }
  return true;
}

}  // namespace kelvane
