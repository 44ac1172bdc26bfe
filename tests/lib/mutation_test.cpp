// Seeded random mutations of what the page sends: the bridge message reader and the argument decoding take
// every one of them to a value or to one of their own texts, and nothing crashes or hangs. The seed is fixed,
// so a failure is found again by its case number.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "shell/bridge_message.hpp"

namespace kelvane {
namespace {

using nlohmann::json;

// Each test starts a generator of its own from this value, so its inputs don't depend on which
// other tests ran before it.
constexpr std::uint32_t seed = 20261216;
constexpr int cases = 4000;

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of being read past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// One mutation of `text`: bytes flipped, inserted, removed, repeated, cut, or brackets piled up.
std::string mutate(std::string text, std::mt19937& random) {
  // Gives an index from 0 to bound - 1. A bound of 0 is answered separately, because bound - 1
  // would wrap round to the largest std::size_t.
  auto pick = [&random](std::size_t bound) {
    return bound == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  // One to four steps, each working on what the step before left, so the text may already be empty
  // when a later step starts.
  const int steps = 1 + static_cast<int>(pick(4));
  for (int step = 0; step < steps; ++step) {
    switch (pick(7)) {
      case 0:
        // The new byte can have any of the 256 values, so the text may stop being valid UTF-8.
        if (!text.empty()) text[pick(text.size())] = static_cast<char>(pick(256));
        break;
      // size() + 1 choices make the end of the text an insertion point too, and keep this working
      // on an empty text.
      case 1: text.insert(pick(text.size() + 1), 1, static_cast<char>(pick(256))); break;
      case 2:
        if (!text.empty()) {
          const std::size_t at = pick(text.size());
          // Removes at least one byte and at most 16, within what is left: in a text of 10 bytes
          // with at = 7, one to three go.
          text.erase(at, 1 + pick(std::min<std::size_t>(16, text.size() - at)));
        }
        break;
      case 3:
        if (!text.empty()) {
          const std::size_t at = pick(text.size());
          // substr cuts the length at the end of the text, so the repeated part can be shorter
          // than the number picked.
          const std::string part = text.substr(at, 1 + pick(32));
          text.insert(pick(text.size() + 1), part);
        }
        break;
      // The new length runs from 0 to the present one, so this only shortens, possibly to nothing.
      // That is why other cases test for an empty text.
      case 4: text.resize(pick(text.size() + 1)); break;
      case 5: {
        // Up to 400 opening brackets that nothing closes, to try the reader on deep nesting;
        // repeated steps can pile up more.
        const std::size_t depth = 1 + pick(400);
        const std::size_t at = pick(text.size() + 1);
        text.insert(at, std::string(depth, pick(2) == 0 ? '[' : '{'));
        break;
      }
      default: {
        static const char* const pieces[] = {"null", "true", "-0", "1e300", "-1e400", "18446744073709551616",
                                             "\"\\ud800\"", "\"\xff\"", ",", ":", "\"cmd\"", "\"args\"",
                                             "\"plugin:store|get\"", "\"plugin:|\"", "[]", "{}"};
        text.insert(pick(text.size() + 1), pieces[pick(std::size(pieces))]);
      }
    }
  }
  return text;
}

TEST(MutatedInput, EveryBridgeMessageIsReadOrRefusedWithItsText) {
  const std::string seeds[] = {
      R"({"cmd":"start_stream","args":{"serverIp":"127.0.0.1","videoRtpPort":5004,"quality":[1280,720,30,3500]}})",
      R"({"cmd":"export_clip","args":{"clipId":"c","input":"/a.mp4","output":"/b.mp4","startSecs":1.5,"endSecs":3,"cropOffset":0.5,"watermark":true}})",
      R"({"cmd":"plugin:store|set","args":{"path":"settings.json","key":"k","value":{"a":[1,2,{"b":null}]}}})",
      R"({"cmd":"list_windows"})",
  };
  std::mt19937 random(seed);
  int read = 0;
  for (int i = 0; i < cases; ++i) {
    // The seeds take turns, so each of the four is mutated 1000 times. The generator carries on
    // from case to case, so reaching a given case again means running the ones before it too.
    const std::string text = mutate(seeds[i % std::size(seeds)], random);
    Result<shell::BridgeMessage> message = shell::parse_bridge_message(text);
    if (message) {
      ++read;
      // A call that was read has a name, and an extension call names both parts.
      if (message->extension) {
        EXPECT_FALSE(message->extension->name.empty()) << "case " << i << ": " << text;
        EXPECT_FALSE(message->extension->command.empty()) << "case " << i << ": " << text;
      }
      continue;
    }
    ASSERT_TRUE(starts_with(message.error(), "invalid bridge message: ")) << "case " << i << ": " << message.error();
  }
  // Without this the test would also pass if the reader refused every message.
  EXPECT_GT(read, 0) << "no mutation kept a readable call";
}

// A random JSON value, mostly near what the commands take.
json random_value(std::mt19937& random, int depth) {
  auto pick = [&random](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random); };
  // Past depth 3 only the first eight kinds, the plain values, can be picked. Arrays and objects
  // therefore end at depth 3, and the recursion stops at depth 4.
  switch (pick(depth > 3 ? 8 : 10)) {
    case 0: return nullptr;
    case 1: return pick(2) == 0;
    // Shifting by 0 to 63 bits spreads the sizes. Unshifted, nearly every number would be far too
    // large for the narrower integer types; a shift of 48 leaves -32768 to 32767.
    case 2: return std::uniform_int_distribution<std::int64_t>(INT64_MIN, INT64_MAX)(random) >> pick(64);
    case 3: return std::uniform_int_distribution<std::uint64_t>(0, UINT64_MAX)(random) >> pick(64);
    case 4: {
      // 3.4028235e38 is about the largest float and 3.5e38 lies just above it; the last entry is
      // about the largest double. The random factor below 1 then scales the pick down, so results
      // fall on both sides of the float limit.
      const double magnitudes[] = {0.5, 1.0, 1e3, 1e10, 3.4028235e38, 3.5e38, 1e300, 1.7976931348623157e308};
      return (pick(2) == 0 ? -1.0 : 1.0) * magnitudes[pick(8)] * std::uniform_real_distribution<double>(0, 1)(random);
    }
    case 5: return std::string(static_cast<std::size_t>(pick(8)), static_cast<char>('a' + pick(26)));
    case 6: return "1";
    // This and the next case are near misses for an integer: a digit in a string, and a whole
    // number held as floating point.
    case 7: return 1.0;
    case 8: {
      json array = json::array();
      for (int n = pick(6); n > 0; --n) array.push_back(random_value(random, depth + 1));
      return array;
    }
    default: {
      static const char* const keys[] = {"width", "height", "fps", "bitrateKbps", "path", "watermark", "x"};
      json object = json::object();
      // A key picked twice is overwritten, so the object may end up with fewer than n members.
      for (int n = pick(6); n > 0; --n) object[keys[pick(7)]] = random_value(random, depth + 1);
      return object;
    }
  }
}

// The message inside an argument failure is one of the decoding's own.
bool is_decoding_message(std::string_view text) {
  for (std::string_view prefix : {"invalid type: ", "invalid value: ", "invalid length ", "missing field `"})
    if (starts_with(text, prefix)) return true;
  return false;
}

template <typename T>
void expect_value_or_text(const CommandArgs& args, const std::string& command, const char* key, int i,
                          const json& arguments) {
  Result<T> decoded = args.required<T>(key);
  // Any decoded value is accepted as it is; only refusals are examined further.
  if (decoded) return;
  const std::string& text = decoded.error();
  const std::string invalid = "invalid args `" + std::string(key) + "` for command `" + command + "`: ";
  ASSERT_TRUE(starts_with(text, invalid)) << "case " << i << ": " << text;
  const std::string_view message = std::string_view(text).substr(invalid.size());
  // The missing-key text is right only when the key is truly absent or the arguments aren't an
  // object. A key that is present with null counts as contained, so it must not be reported this
  // way.
  if (message == "command " + command + " missing required key " + key) {
    EXPECT_FALSE(arguments.is_object() && arguments.contains(key)) << "case " << i;
    return;
  }
  // A failed ASSERT leaves only this helper, so the calling test has to look for the failure
  // itself.
  ASSERT_TRUE(is_decoding_message(message)) << "case " << i << ": " << text << " for " << arguments.dump();
}

TEST(MutatedInput, EveryArgumentIsDecodedOrRefusedWithItsText) {
  std::mt19937 random(seed);
  const std::string command = "start_stream";
  for (int i = 0; i < cases; ++i) {
    PageCall call;
    call.name = command;
    // Every fifth case starts from a random value that is often no object at all, in which case no
    // keys are added and each lookup runs against that value.
    json arguments = i % 5 == 0 ? random_value(random, 0) : json::object();
    if (arguments.is_object()) {
      // Each key is left out about one time in four, so absent keys get tried as well as badly
      // typed ones.
      for (const char* key : {"s", "b", "u16", "u32", "u64", "i32", "f64", "f32", "list", "quality"})
        if (random() % 4 != 0) arguments[key] = random_value(random, 0);
    }
    call.arguments = arguments;
    CommandArgs args(call);
    expect_value_or_text<std::string>(args, command, "s", i, arguments);
    expect_value_or_text<bool>(args, command, "b", i, arguments);
    expect_value_or_text<std::uint16_t>(args, command, "u16", i, arguments);
    expect_value_or_text<std::uint32_t>(args, command, "u32", i, arguments);
    expect_value_or_text<std::uint64_t>(args, command, "u64", i, arguments);
    expect_value_or_text<std::int32_t>(args, command, "i32", i, arguments);
    expect_value_or_text<double>(args, command, "f64", i, arguments);
    expect_value_or_text<float>(args, command, "f32", i, arguments);
    expect_value_or_text<std::vector<std::string>>(args, command, "list", i, arguments);
    expect_value_or_text<StreamQuality>(args, command, "quality", i, arguments);
    // Stops at the first case with a fatal failure, so the output isn't filled by the cases after
    // it.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kelvane
