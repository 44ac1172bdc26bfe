/*
 * Checks how values are written as text: quoted strings with escapes, optional strings, and
 * doubles in two notations. The JSON notation may use an exponent and keeps a ".0" on whole
 * numbers, while the plain one writes out its digits and drops it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/debug_form.hpp"

namespace kelvane {
namespace {

TEST(DebugForm, QuotedTextsEscapeLikeStringLiterals) {
  EXPECT_EQ(string_literal("plain"), "\"plain\"");
  EXPECT_EQ(string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(string_literal("tab\tline\nret\r"), "\"tab\\tline\\nret\\r\"");
  // The explicit length of 5 keeps the zero byte and the x after it; a plain C string would end at
  // "nul".
  EXPECT_EQ(string_literal(std::string("nul\0x", 5)), "\"nul\\0x\"");
  EXPECT_EQ(string_literal("\x01"), "\"\\u{1}\"");
  EXPECT_EQ(string_literal("grüße"), "\"grüße\"");
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("x")), "Some(\"x\")");
}

TEST(DebugForm, NumbersInJsonAndPlainForms) {
  struct Case {
    double value;
    const char* json;
    const char* plain;
  };
  const Case cases[] = {
      {0.0, "0.0", "0"},         {12.0, "12.0", "12"},
      {5004.5, "5004.5", "5004.5"}, {0.1, "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5"},    {1e300, "1e300", nullptr},
      {1.5e-7, "1.5e-7", "0.00000015"}, {0.0001, "0.0001", "0.0001"},
      {1e16, "1e16", "10000000000000000"}, {1234567890123456.0, "1234567890123456.0", "1234567890123456"},
      {18446744073709551616.0, "1.8446744073709552e19", "18446744073709552000"},
      {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_double(c.value), c.json) << c.json;
    // A null plain form skips that check: 1e300 would need 301 digits.
    if (c.plain) {
      EXPECT_EQ(plain_decimal(c.value), c.plain) << c.json;
    }
  }
  EXPECT_EQ(plain_decimal_with_point(3.0), "3.0");
  EXPECT_EQ(plain_decimal(std::nan("")), "NaN");
}

}  // namespace
}  // namespace kelvane
