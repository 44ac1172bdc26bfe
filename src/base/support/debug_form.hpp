// Texts in the forms the diagnostics and the page's error texts use: a quoted, escaped text; an optional
// value as None or Some(...); numbers the way the messages print them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// "text" with the escapes of a string literal: \" \\ \n \r \t \0 and \u{..} for other control characters.
std::string string_literal(std::string_view text);

// Some("text") or None.
std::string debug_optional(const std::optional<std::string>& text);

// Some(value) or None, for values that are already in their debug form.
std::string debug_optional_raw(const std::optional<std::string>& rendered);

// A 64-bit float in plain decimal notation with the fewest digits that read back to the same value,
// never with an exponent ("1e21" prints all its digits, 0.1 prints "0.1", 3 prints "3").
std::string plain_decimal(double value);

// plain_decimal, with ".0" added when the text has no decimal point (how the argument messages show floats).
std::string plain_decimal_with_point(double value);

// The shortest text that reads back to the same 64-bit float, in JSON's number grammar
// (12.0 stays "12.0", 1e300 is "1e300", 1.5e-7 is "1.5e-7").
std::string json_double(double value);

}  // namespace kelvane
