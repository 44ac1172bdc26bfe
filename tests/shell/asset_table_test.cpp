// The embedded page: every stored stream decodes, the script's hash-source matches its bytes, lookups are exact.
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>
#include <string>
#include <vector>

#include "shell/asset_table.hpp"
#include "shell/bridge_message.hpp"
#include "shell/page_bridge_script.hpp"
#include "shell/shell.hpp"

namespace kelvane::shell {
namespace {

// Follows the embedded page and its message bridge from stored bytes to finished text. Assets are
// decompressed and looked up by path, the script bundle is hashed again here and compared with the
// hash-source stored in the table, and the policy header is built with such a source added. Bridge
// messages are parsed into a command, arguments, an optional extension and a key, or refused with
// an error text, and answers are written as envelopes with one key. The process's key is followed
// through the parser, the comparison and the page's script.
std::string sha256_base64(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // The macro's length includes the closing zero: 32 digest bytes become 44 characters with
  // padding, so the buffer holds 45 and can be returned as a C string.
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

TEST(EmbeddedAssets, EveryStoredStreamDecodesAndTheHashSourceMatchesTheScript) {
  const EmbeddedAssetTable& table = embedded_assets();
  ASSERT_GE(table.entries.size(), 4u);
  std::vector<std::string> scripts;
  for (const EmbeddedAsset& entry : table.entries) {
    // Lookups compare the path as it stands, so an entry stored without its slash could not be
    // found under the address the page uses.
    ASSERT_EQ(entry.path.substr(0, 1), "/");
    auto decoded = brotli_decode(entry.compressed);
    // Stops the test here, because the lines below read the decoded text and an empty optional has
    // none.
    ASSERT_TRUE(decoded.has_value()) << entry.path;
    EXPECT_FALSE(decoded->empty()) << entry.path;
    // The length is tested first because the subtraction is unsigned: for a path of two
    // characters, 2 - 3 would wrap to a huge start and substr would throw.
    if (entry.path.size() > 3 && entry.path.substr(entry.path.size() - 3) == ".js") scripts.push_back(*decoded);
  }
  ASSERT_EQ(scripts.size(), 1u);  // one script bundle
  ASSERT_EQ(table.global_script_hashes.size(), 1u);
  const std::string& source = table.global_script_hashes[0];
  // 53 is the opening quote and "sha256-" (8), the Base64 text (44) and the closing quote (1).
  EXPECT_EQ(source.size(), 53u);
  EXPECT_EQ(source, "'sha256-" + sha256_base64(scripts[0]) + "'");
  // at() throws for an unknown path, so the page must have an entry of its own even though it
  // lists no hashes.
  EXPECT_TRUE(table.page_script_hashes.at("/index.html").empty());
}

TEST(EmbeddedAssets, IndexNamesTheBundleAndLookupsAreExact) {
  const EmbeddedAssetTable& table = embedded_assets();
  auto index = table.decode("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->find("<title>Tarnwick</title>"), std::string::npos);
  EXPECT_NE(index->find("<div id=\"app\"></div>"), std::string::npos);
  std::smatch script;
  // The path is taken from the page itself, so the test holds when the bundle's name changes. The
  // pattern is strict about the order of the tag's attributes.
  ASSERT_TRUE(std::regex_search(*index, script, std::regex("<script type=\"module\" crossorigin src=\"(/assets/[^\"]+\\.js)\"")));
  EXPECT_TRUE(table.decode(script[1].str()).has_value());

  // The table does no tidying of paths: slashes, dot segments, case and percent-encoding all
  // count, so a caller has to decode a path before asking for it.
  for (const char* path : {"/assets/nope.js", "index.html", "/index.html/", "/assets/../index.html", "/INDEX.HTML",
                           "/%69ndex.html", ""})
    EXPECT_FALSE(table.decode(path).has_value()) << path;
}

// The extension alone decides. None of these paths needs to be in the table, and one without an
// extension is served as plain bytes.
TEST(EmbeddedAssets, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-x.css"), "text/css");
  EXPECT_EQ(content_type_for("/kelvane.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/assets/logo-x.jpg"), "image/jpeg");
  EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");
}

// The order comes from the map, which sorts directives by name however they were written. The hash
// goes after the existing script-src values, and with no hashes nothing is added, not even a
// space.
TEST(ContentSecurityPolicy, DirectivesInOrderWithTheHashAddedToScripts) {
  std::map<std::string, std::string> policy = {{"script-src", "'self' 'wasm-unsafe-eval'"},
                                               {"connect-src", "'self' wss: https: http:"},
                                               {"img-src", "'self' data:"}};
  EXPECT_EQ(content_security_policy_header(policy, {"'sha256-abc='"}),
            "connect-src 'self' wss: https: http:; img-src 'self' data:; script-src 'self' 'wasm-unsafe-eval' "
            "'sha256-abc='");
  EXPECT_EQ(content_security_policy_header(policy, {}),
            "connect-src 'self' wss: https: http:; img-src 'self' data:; script-src 'self' 'wasm-unsafe-eval'");
}

TEST(BridgeMessages, WellFormedCallsAndRefusals) {
  auto call = parse_bridge_message(R"({"cmd": "list_monitors", "args": {"x": 1}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "list_monitors");
  EXPECT_EQ(call->arguments, nlohmann::json::parse(R"({"x": 1})"));
  EXPECT_FALSE(call->extension.has_value());

  // Missing arguments become an empty object and not null, so a command can look up keys without a
  // special case.
  auto no_args = parse_bridge_message(R"({"cmd": "stop_stream"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->arguments, nlohmann::json::object());

  // The text after "plugin:" is split at the bar, here into store and load. Both halves matter:
  // the refusals below include one with no bar and one with an empty name.
  auto extension = parse_bridge_message(R"({"cmd": "plugin:store|load", "args": {"path": "settings.json"}})");
  ASSERT_TRUE(extension);
  ASSERT_TRUE(extension->extension.has_value());
  EXPECT_EQ(extension->extension->name, "store");
  EXPECT_EQ(extension->extension->command, "load");

  struct Refusal {
    std::string text;
    std::string error;
  };
  // The last two rows also fix the order of the checks. The deep one is an array, yet depth is
  // reported and not the missing object; the one made of spaces is one byte over the limit, and
  // its size is reported and not the bad JSON.
  const Refusal refusals[] = {
      {"", "invalid bridge message: not JSON"},
      {"{\"cmd\": ", "invalid bridge message: not JSON"},
      {"[1, 2]", "invalid bridge message: expected an object"},
      {R"({"cmd": 5})", "invalid bridge message: no command name"},
      {R"({"cmd": "plugin:store"})", "invalid bridge message: malformed extension command plugin:store"},
      {R"({"cmd": "plugin:|load"})", "invalid bridge message: malformed extension command plugin:|load"},
      {std::string(300, '[') + std::string(300, ']'), "invalid bridge message: nested too deeply"},
      {std::string(max_bridge_message_bytes + 1, ' '), "invalid bridge message: too large"},
  };
  for (const auto& r : refusals) {
    auto refused = parse_bridge_message(r.text);
    // Must come before error() is read, since a message that parsed has no error to give.
    ASSERT_FALSE(refused) << r.error;
    EXPECT_EQ(refused.error(), r.error);
  }
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(parse_bridge_message(R"({"cmd": "x", "args": {"t": ")" + std::string(1000, '[') + R"("}})"));
}

TEST(BridgeMessages, TheKeyTravelsWithTheCallAndOnlyTheProcesssKeyMatches) {
  const std::string key = make_bridge_key();
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
  // Each call makes a new key, so the process has to keep the one it handed to its page; asking
  // again would give a key that does not match.
  EXPECT_NE(make_bridge_key(), key);

  auto call = parse_bridge_message(R"({"cmd": "list_monitors", "args": {}, "key": ")" + key + R"("})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->key, key);
  struct Case {
    const char* name;
    std::string given;
    bool matches;
  };
  std::string one_changed = key;
  // Swaps the last character for another hex digit, so length and alphabet stay right and the
  // comparison has to reach the end to notice.
  one_changed.back() = one_changed.back() == '0' ? '1' : '0';
  const Case cases[] = {
      {"the process's key", key, true},
      {"no key", "", false},
      {"one character changed", one_changed, false},
      {"a prefix", key.substr(0, 32), false},
      {"the key and more", key + "0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bridge_key_matches(key, c.given), c.matches) << c.name;
  // A key of the wrong type is parsed as an empty string, so without this rule a process with no
  // key set would accept such a call.
  EXPECT_FALSE(bridge_key_matches("", "")) << "an empty expected key matches nothing";
  // A key that is not a text is no key.
  auto numeric = parse_bridge_message(R"({"cmd": "x", "key": 5})");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->key, "");

  // The page's script carries the key once, in place of its placeholder.
  const std::string script = page_bridge_script_with_key(key);
  EXPECT_EQ(script.find(page_bridge_key_placeholder), std::string::npos);
  // Hex digits need no escaping, so the key can stand between single quotes in the script as it
  // is.
  EXPECT_NE(script.find("'" + key + "'"), std::string::npos);
}

TEST(BridgeMessages, ReplyEnvelopes) {
  EXPECT_EQ(reply_envelope(true, nullptr), R"({"ok":null})");
  EXPECT_EQ(reply_envelope(false, "No active pipeline"), R"({"err":"No active pipeline"})");
  // Texts written as they are and texts that need escaping give the same JSON as a full dump.
  const std::string base64 = std::string(300'000, 'A') + "+/9j=";
  for (const std::string& text : std::vector<std::string>{"", base64, "say \"hi\"", "back\\slash", "tab\there",
                                                          "line\nend", "\x7f", "caf\xc3\xa9", "bad \xff byte"}) {
    // Success and failure carry the same texts, so escaping has to work alike under both keys.
    for (bool ok : {true, false}) {
      nlohmann::ordered_json envelope;
      envelope[ok ? "ok" : "err"] = text;
      // The replace handler matters for the row with 0xFF, which is not valid UTF-8: a strict dump
      // would throw, while this one writes U+FFFD. The false argument leaves "é" as its two bytes
      // instead of an escape.
      EXPECT_EQ(reply_envelope(ok, text), envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          << text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace kelvane::shell
