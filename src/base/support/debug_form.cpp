/*
 * Renders strings, optional strings and doubles as text. The number functions share two steps:
 * `shortest_digits` reduces a double to its fewest round-trip digits and an exponent, and
 * `place_digits` sets the point among them. Each number function deals with NaN and infinity
 * first, because `shortest_digits` relies on finding an 'e' in the text.
 */
#include "support/debug_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace kelvane {

std::string string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + string_literal(*text) + ")" : "None";
}

std::string debug_optional_raw(const std::optional<std::string>& rendered) {
  return rendered ? "Some(" + *rendered + ")" : "None";
}

namespace {

// The shortest round-trip digits of `value` and its decimal exponent: value = 0.DIGITS x 10^exponent.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// For 1500, to_chars gives "1.5e+03": the digits become "15" and the exponent 3 + 1 = 4, as 0.15 x
// 10^4 is 1500. Zero gives "0" with exponent 1.
ShortestDigits shortest_digits(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, res.ptr);
  ShortestDigits out;
  size_t pos = 0;
  if (text[0] == '-') {
    out.negative = true;
    pos = 1;
  }
  size_t e = text.find('e');
  std::string mantissa = text.substr(pos, e - pos);
  int exp10 = std::atoi(text.c_str() + e + 1);
  for (char c : mantissa)
    if (c != '.') out.digits.push_back(c);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.exponent = exp10 + 1;
  return out;
}

// Digits "5" with exponent -1 give 0.05, "15" with 4 gives 1500, and "125" with 2 gives 12.5.
std::string place_digits(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  if (d.digits == "0") return out + "0";
  if (d.exponent <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent), '0');
    out += d.digits;
  } else if (d.exponent >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exponent - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.exponent));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.exponent));
  }
  return out;
}

}  // namespace

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return place_digits(shortest_digits(value));
}

std::string plain_decimal_with_point(double value) {
  std::string text = plain_decimal(value);
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string json_double(double value) {
  if (!std::isfinite(value)) return "null";
  ShortestDigits d = shortest_digits(value);
  if (d.digits == "0") return d.negative ? "-0.0" : "0.0";
  int n = static_cast<int>(d.digits.size());
  // Plain notation for magnitudes from 1e-5 up to 1e16; an exponent beyond that.
  if (d.exponent > -5 && d.exponent <= 16) {
    std::string text = place_digits(d);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (n > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  // One less, because one digit now stands before the point: "15" with exponent 21 becomes 1.5e20.
  out += std::to_string(d.exponent - 1);
  return out;
}

}  // namespace kelvane
