// The system's UTF-16 texts as the page's UTF-8, and the comparisons the window rules make on them.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// Lossy: an unpaired surrogate becomes U+FFFD.
std::string utf8_from_utf16(std::u16string_view units);

// The path's file name: its last component, trailing separators and "." components aside; empty for a
// root or a path that ends in "..".
std::u16string_view final_path_component(std::u16string_view path);

// Equal when they differ at most in the letter case of A-Z.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace kelvane
