// Text the window system gives as UTF-8 (or Latin-1) bytes, turned into the UTF-16 the calls answer in.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::win32 {

// Each ill-formed sequence becomes one U+FFFD, as the Unicode standard recommends.
std::u16string utf16_from_utf8(std::string_view bytes);
std::u16string utf16_from_latin1(std::string_view bytes);

}  // namespace kelvane::win32
