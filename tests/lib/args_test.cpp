// The argument rules: which JSON values each type takes and the exact texts when one does not fit.
#include <gtest/gtest.h>

#include <limits>

#include "commands/args.hpp"

namespace kelvane {
namespace {

using nlohmann::json;

// One row of a conversion table. The input is kept as JSON text because its spelling matters: the
// parser makes an integer of 2 but a float of 2.0, and the two get different answers.
struct ConvertCase {
  const char* name;
  const char* json_text;
  std::string expected;  // the converted value printed, or the failure message
};

// Turns a conversion into one comparable text, so that successes and failures fit in the same
// table. A failure gets the prefix "error: ", which keeps it apart from a converted string with
// the same words.
template <typename T>
std::string convert_text(const char* json_text) {
  // The parser throws on malformed JSON, so a row can only test text that is valid JSON of some
  // kind.
  auto result = ArgumentType<T>::convert(json::parse(json_text));
  if (!result) return "error: " + result.error();
  // The types with a form of their own are picked out before the last branch. A bool that reached
  // std::to_string would print as 1 or 0, and a string or a list would not compile there.
  if constexpr (std::is_same_v<T, std::string>) return *result;
  else if constexpr (std::is_same_v<T, bool>) return *result ? "true" : "false";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string joined;
    // The brackets show where each element starts and ends: ["a", "b"] gives [a][b], while an
    // empty list gives an empty text.
    for (auto& s : *result) joined += "[" + s + "]";
    return joined;
  } else if constexpr (std::is_same_v<T, StreamQuality>) return debug_form(*result);
  else if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    // Seventeen significant digits tell any two doubles apart. A float is widened first, so its
    // rounding shows: 0.1 read as a float prints 0.10000000149011612, read as a double
    // 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(*result));
    return buf;
  } else return std::to_string(*result);
}

// Two kinds of refusal are told apart. An integer that does not fit, such as 70000 or -1, is an
// invalid value; anything that is not an integer is an invalid type, even 2.0 and 1e3, whose
// values would fit.
TEST(ArgumentTypes, IntegersRefuseOtherKindsAndOutOfRangeValues) {
  const ConvertCase cases[] = {
      {"u16 in range", "5004", "5004"},
      {"u16 upper bound", "65535", "65535"},
      {"u16 zero", "0", "0"},
      {"u16 too large", "70000", "error: invalid value: integer `70000`, expected u16"},
      {"u16 negative", "-1", "error: invalid value: integer `-1`, expected u16"},
      {"u16 fraction", "5004.5", "error: invalid type: floating point `5004.5`, expected u16"},
      {"u16 written as float", "2.0", "error: invalid type: floating point `2.0`, expected u16"},
      {"u16 exponent", "1e3", "error: invalid type: floating point `1000.0`, expected u16"},
      // Floats are described with every digit, however large or small, never with an exponent.
      {"u16 huge float", "1e20", "error: invalid type: floating point `100000000000000000000.0`, expected u16"},
      {"u16 at 1e16", "1e16", "error: invalid type: floating point `10000000000000000.0`, expected u16"},
      {"u16 tiny float", "1.5e-7", "error: invalid type: floating point `0.00000015`, expected u16"},
      {"u16 negative tiny float", "-2e-6", "error: invalid type: floating point `-0.000002`, expected u16"},
      {"u16 negative zero", "-0.0", "error: invalid type: floating point `-0.0`, expected u16"},
      {"u16 string", "\"5004\"", "error: invalid type: string \"5004\", expected u16"},
      {"u16 null", "null", "error: invalid type: null, expected u16"},
      {"u16 bool", "true", "error: invalid type: boolean `true`, expected u16"},
      {"u16 array", "[1]", "error: invalid type: sequence, expected u16"},
      {"u16 object", "{}", "error: invalid type: map, expected u16"},
  };
  // The row's name is added to a failure, since the compared texts alone may not show which row it
  // was.
  for (const auto& c : cases) EXPECT_EQ(convert_text<std::uint16_t>(c.json_text), c.expected) << c.name;
}

// Each bound is paired with its neighbour just outside: 4294967295 is the largest u32 and passes,
// 4294967296 is refused. The message repeats the number as it was read, before any narrowing could
// change it.
TEST(ArgumentTypes, WideIntegersAtTheirBounds) {
  EXPECT_EQ(convert_text<std::uint32_t>("4294967295"), "4294967295");
  EXPECT_EQ(convert_text<std::uint32_t>("4294967296"), "error: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(convert_text<std::uint64_t>("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(convert_text<std::uint64_t>("0"), "0");
  EXPECT_EQ(convert_text<std::uint64_t>("-5"), "error: invalid value: integer `-5`, expected u64");
  // One past the largest u64 is no integer any more for the reader: it is a float, written out in full.
  EXPECT_EQ(convert_text<std::uint64_t>("18446744073709551616"),
            "error: invalid type: floating point `18446744073709552000.0`, expected u64");
  EXPECT_EQ(convert_text<std::uint64_t>("\"123\""), "error: invalid type: string \"123\", expected u64");
  // The signed range reaches one further down than up, so -2147483648 passes while 2147483648 does
  // not.
  EXPECT_EQ(convert_text<std::int32_t>("-2147483648"), "-2147483648");
  EXPECT_EQ(convert_text<std::int32_t>("2147483648"), "error: invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(convert_text<std::int32_t>("-2147483649"), "error: invalid value: integer `-2147483649`, expected i32");
}

// Conversions do not cross kinds: 12 is no string and 1 is no boolean. The one widening is from
// integers to floating point, where 12 and -3 are accepted.
TEST(ArgumentTypes, TextsTruthValuesFloatsAndLists) {
  EXPECT_EQ(convert_text<std::string>("\"a\\\"b\""), "a\"b");
  EXPECT_EQ(convert_text<std::string>("12"), "error: invalid type: integer `12`, expected a string");
  EXPECT_EQ(convert_text<bool>("false"), "false");
  EXPECT_EQ(convert_text<bool>("1"), "error: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(convert_text<double>("12"), "12");
  EXPECT_EQ(convert_text<double>("-3"), "-3");
  EXPECT_EQ(convert_text<double>("0.1"), "0.10000000000000001");
  EXPECT_EQ(convert_text<double>("\"1\""), "error: invalid type: string \"1\", expected f64");
  EXPECT_EQ(convert_text<float>("0.1"), "0.10000000149011612");
  EXPECT_EQ(convert_text<float>("null"), "error: invalid type: null, expected f32");
  EXPECT_EQ(convert_text<std::vector<std::string>>("[\"a\", \"b\"]"), "[a][b]");
  EXPECT_EQ(convert_text<std::vector<std::string>>("[]"), "");
  // One bad element refuses the whole list, and the message describes that element. A value that
  // is no list at all is described against "a sequence" instead.
  EXPECT_EQ(convert_text<std::vector<std::string>>("[\"a\", 2]"),
            "error: invalid type: integer `2`, expected a string");
  EXPECT_EQ(convert_text<std::vector<std::string>>("\"a\""), "error: invalid type: string \"a\", expected a sequence");
}

// A number beyond the 32-bit range becomes infinity of its sign, as rounding to the nearest float gives it;
// within half a step of the largest float it is that float.
static_assert(nearest_float(1e300) == std::numeric_limits<float>::infinity());
// These checks run at compile time, where a plain cast of a double beyond the float range would be
// rejected as undefined behaviour. nearest_float therefore has to settle such values before it
// casts.
static_assert(nearest_float(-1e300) == -std::numeric_limits<float>::infinity());
// This is exactly halfway between the largest float, 0x1.fffffep127, and the next step, 2 to the
// power 128. Ties go to the even neighbour, which here is the upper one, so the result is
// infinity.
static_assert(nearest_float(0x1.ffffffp127) == std::numeric_limits<float>::infinity());
// The last double below that halfway point still rounds down to the largest float.
static_assert(nearest_float(0x1.fffffefffffffp127) == std::numeric_limits<float>::max());
static_assert(nearest_float(-0x1.fffffefffffffp127) == -std::numeric_limits<float>::max());
static_assert(nearest_float(0.1) == 0.1f);

TEST(ArgumentTypes, FloatsBeyondTheSingleRangeBecomeInfinity) {
  // The decimal rows sit around the same border. 3.4028235e38 is above the largest float,
  // 3.4028234663852886e38, but below the halfway point, 3.4028235677973366e38, so it rounds down.
  // At the other end 1e-300 is far smaller than the smallest float and becomes 0.
  const ConvertCase cases[] = {
      {"far above", "1e300", "inf"},
      {"far below", "-1e300", "-inf"},
      {"just above the largest, rounds down to it", "3.4028235e38", "3.4028234663852886e+38"},
      {"halfway past the largest", "3.4028235677973366e38", "inf"},
      {"largest double", "1.7976931348623157e308", "inf"},
      {"tiny stays tiny", "1e-300", "0"},
      {"integer", "12", "12"},
  };
  for (const ConvertCase& c : cases) EXPECT_EQ(convert_text<float>(c.json_text), c.expected) << c.name;
  // As the double it is, the same number stays finite.
  EXPECT_EQ(convert_text<double>("1e300"), "1.0000000000000001e+300");
}

TEST(ArgumentTypes, StringsInMessagesAreEscapedLiterals) {
  // The text passes through three layers: the C++ literal, the JSON string and the message. The
  // parsed value holds a real line break and bare quotes, and the message must escape them again.
  EXPECT_EQ(convert_text<bool>("\"line\\nbreak \\\"quoted\\\" back\\\\slash\""),
            "error: invalid type: string \"line\\nbreak \\\"quoted\\\" back\\\\slash\", expected a boolean");
}

// An object is read by member name, an array by position in the order width, height, fps, bitrate.
// Sizes and fps are signed and take zero or negative numbers; the bitrate is unsigned and refuses
// -4.
TEST(StreamQualityReader, ObjectAndArrayForms) {
  // The order of checks decides which message appears. Array elements are converted before a short
  // length is reported, so [1280, "x"] complains about "x". Object members are visited in byte
  // order of their names, bitrateKbps, fps, height, width, so a bad fps wins over a bad width.
  // Missing fields come after bad ones, and an empty object names width first.
  const ConvertCase cases[] = {
      {"object", R"({"width": 1280, "height": 720, "fps": 30, "bitrateKbps": 3500})",
       "StreamQuality { width: 1280, height: 720, fps: 30, bitrate_kbps: 3500 }"},
      {"array", "[1280, 720, 30, 3500]", "StreamQuality { width: 1280, height: 720, fps: 30, bitrate_kbps: 3500 }"},
      {"extra members ignored", R"({"width": 1, "height": 2, "fps": 3, "bitrateKbps": 4, "label": "x"})",
       "StreamQuality { width: 1, height: 2, fps: 3, bitrate_kbps: 4 }"},
      {"zero and negative sizes pass", "[0, -720, -1, 0]",
       "StreamQuality { width: 0, height: -720, fps: -1, bitrate_kbps: 0 }"},
      {"three elements", "[1280, 720, 30]",
       "error: invalid length 3, expected struct StreamQuality with 4 elements"},
      {"empty array", "[]", "error: invalid length 0, expected struct StreamQuality with 4 elements"},
      {"five elements", "[1280, 720, 30, 3500, 0]", "error: invalid length 5, expected fewer elements in array"},
      {"bad element before a short end", "[1280, \"x\"]", "error: invalid type: string \"x\", expected i32"},
      {"negative bitrate", "[1, 2, 3, -4]", "error: invalid value: integer `-4`, expected u32"},
      {"empty object", "{}", "error: missing field `width`"},
      {"snake_case bitrate", R"({"width": 1, "height": 2, "fps": 3, "bitrate_kbps": 4})",
       "error: missing field `bitrateKbps`"},
      {"missing fps", R"({"width": 1, "height": 2, "bitrateKbps": 4})", "error: missing field `fps`"},
      {"first bad member in byte order", R"({"width": "x", "fps": 1.5})",
       "error: invalid type: floating point `1.5`, expected i32"},
      {"bitrate is checked first", R"({"width": "x", "bitrateKbps": true})",
       "error: invalid type: boolean `true`, expected u32"},
      {"text", "\"720p30\"", "error: invalid type: string \"720p30\", expected struct StreamQuality"},
      {"null", "null", "error: invalid type: null, expected struct StreamQuality"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_text<StreamQuality>(c.json_text), c.expected) << c.name;
}

// Gives the value as text or the bare rejection text. Unlike convert_text it adds no prefix, so
// the full message can be compared.
std::string read_required_u16(const char* args_json, const char* key) {
  std::variant<json, RawPayload> payload(json::parse(args_json));
  CommandArgs args("start_stream", payload);
  auto value = args.required<std::uint16_t>(key);
  return value ? std::to_string(*value) : value.error();
}

// The name is matched exactly, including its case, so VideoRtpPort does not count as videoRtpPort.
// A null member is present: it goes on to the conversion and gets the type message, not the one
// for a missing key.
TEST(CommandArgs, RequiredArgumentsAndTheirRejectionTexts) {
  EXPECT_EQ(read_required_u16(R"({"videoRtpPort": 5004})", "videoRtpPort"), "5004");
  EXPECT_EQ(read_required_u16(R"({})", "videoRtpPort"),
            "invalid args `videoRtpPort` for command `start_stream`: command start_stream missing required key "
            "videoRtpPort");
  EXPECT_EQ(read_required_u16(R"({"videoRtpPort": null})", "videoRtpPort"),
            "invalid args `videoRtpPort` for command `start_stream`: invalid type: null, expected u16");
  EXPECT_EQ(read_required_u16(R"({"videoRtpPort": 70000})", "videoRtpPort"),
            "invalid args `videoRtpPort` for command `start_stream`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read_required_u16(R"({"VideoRtpPort": 5004})", "videoRtpPort"),
            "invalid args `videoRtpPort` for command `start_stream`: command start_stream missing required key "
            "videoRtpPort");
  // Arguments that are not an object have no members.
  EXPECT_EQ(read_required_u16(R"([5004])", "videoRtpPort"),
            "invalid args `videoRtpPort` for command `start_stream`: command start_stream missing required key "
            "videoRtpPort");
}

// The result has two layers. The outer one tells whether the argument was acceptable, the inner
// one whether there was a value, so both have to be checked before the value is used.
TEST(CommandArgs, OptionalArgumentsTakeAbsentAndNullAsNone) {
  std::variant<json, RawPayload> payload(json::parse(R"({"windowHandle": null, "monitorIndex": 0})"));
  CommandArgs args("switch_source", payload);
  auto handle = args.optional<std::uint64_t>("windowHandle");
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->has_value());
  auto monitor = args.optional<std::uint32_t>("monitorIndex");
  ASSERT_TRUE(monitor);
  // Zero is a value like any other: monitor 0 must not be mistaken for no monitor.
  EXPECT_EQ(monitor->value(), 0u);
  auto absent = args.optional<std::string>("micDeviceId");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  std::variant<json, RawPayload> bad_payload(json::parse(R"({"windowHandle": -5})"));
  CommandArgs bad("switch_source", bad_payload);
  // Only absence and null count as none. A value that does not convert is still refused, with the
  // same text a required argument gives.
  auto refused = bad.optional<std::uint64_t>("windowHandle");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `windowHandle` for command `switch_source`: invalid value: integer `-5`, expected u64");
}

TEST(CommandArgs, BytepayloadIsRefusedForEveryKey) {
  // The bytes themselves play no part, since the refusal depends only on which alternative the
  // variant holds.
  std::variant<json, RawPayload> payload(RawPayload{1, 2, 3});
  CommandArgs args("set_mic_muted", payload);
  auto muted = args.required<bool>("muted");
  ASSERT_FALSE(muted);
  EXPECT_EQ(muted.error(),
            "invalid args `muted` for command `set_mic_muted`: command set_mic_muted expected a value for key muted but "
            "the IPC call used a bytes payload");
  // An optional key is refused too; a bytes payload is not taken as an object that lacks the key.
  auto optional = args.optional<bool>("micEnabled");
  ASSERT_FALSE(optional);
}

}  // namespace
}  // namespace kelvane
