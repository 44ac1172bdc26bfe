// How an upload reply's bytes become the page's answer: the charset, byte-order marks, U+FFFD for bad input,
// the JSON rule and the key order; and the name a clip is sent under.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sharing/autopost.hpp"
#include "sharing/reply_json.hpp"
#include "sharing/reply_text.hpp"

namespace kelvane {
namespace {

using nlohmann::json;

// Drives tables of rows, with a small input and the exact result expected in each, through the
// functions that turn an upload reply into an answer. Decoding rows give decode_reply_body an
// optional content type and raw bytes and compare UTF-8 text; JSON rows start from text already
// decoded and pass it to reply_body_json, which yields the parsed value or an object holding the
// text under raw. Such a body is then joined with a status by write_json. The tests share no
// state, so rows can be added or moved freely.
struct DecodeCase {
  const char* name;
  // Empty means the reply had no such header, which is a different case from a header whose
  // charset cannot be used. Both end in UTF-8 unless the bytes open with a byte-order mark.
  std::optional<std::string> content_type;
  // A row with a zero byte inside needs the string built with an explicit length, because a plain
  // literal would end at the first zero: "h\0i\0" is passed with 4, or just "h" would arrive.
  std::string bytes;
  std::string text;
};

// The rows rank the sources of the encoding: a mark beats the label, and the label beats the UTF-8
// default. FE FF under a utf-16le label is still read big-endian, so 00 5B gives "[". They also
// fix how many replacements bad input makes: E2 82 at the end is one unfinished sequence and gives
// one, while ED A0 80 gives three, since A0 cannot follow ED.
TEST(ReplyText, CharsetBomAndMalformedInput) {
  // Some literals are split, as in "\xFF" "b", because a hex escape takes in every hex digit that
  // follows it and would swallow the letter.
  const DecodeCase cases[] = {
      {"no header is UTF-8", std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"latin1 label", "application/json; charset=iso-8859-1", "{\"n\":\"caf\xE9\"}", "{\"n\":\"caf\xC3\xA9\"}"},
      // Browsers read ISO-8859-1 as windows-1252: 0x80 is the euro sign, not a control character.
      {"latin1 reads the windows-1252 upper range", "text/plain; charset=ISO-8859-1", "\x80\x93", "\xE2\x82\xAC\xE2\x80\x9C"},
      {"windows-1252 hole keeps its control", "text/plain; charset=windows-1252", "\x81", "\xC2\x81"},
      {"quoted label in any case", "text/plain; charset=\"LATIN1\"", "\xE9", "\xC3\xA9"},
      {"label with surrounding space", "text/plain; charset=\" latin1 \"", "\xE9", "\xC3\xA9"},
      {"charset name in capitals", "text/plain; CHARSET=latin1", "\xE9", "\xC3\xA9"},
      {"first of two charsets", "text/plain; charset=latin1; charset=utf-8", "\xE9", "\xC3\xA9"},
      {"other parameters around it", "text/html; q=1;charset=windows-1251 ; level=2", "\xCF\xF0\xE8",
       "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"unknown label falls back to UTF-8", "text/plain; charset=klingon", "\xC3\xA9", "\xC3\xA9"},
      {"no media type falls back to UTF-8", "latin1", "\xC3\xA9", "\xC3\xA9"},
      {"unparsable parameter falls back to UTF-8", "text/plain; charset", "\xC3\xA9", "\xC3\xA9"},
      {"invisible header byte falls back to UTF-8", "text/plain; charset=latin1; x=\xE9", "\xC3\xA9", "\xC3\xA9"},
      {"UTF-8 mark overrides the label and goes", "text/plain; charset=latin1", "\xEF\xBB\xBFok", "ok"},
      {"UTF-16LE mark without a header", std::nullopt, std::string("\xFF\xFE{\0}\0", 6), "{}"},
      {"UTF-16BE mark overrides utf-16le", "application/json; charset=utf-16le",
       std::string("\xFE\xFF\0[\0]", 6), "[]"},
      {"utf-16 label is little-endian", "text/plain; charset=utf-16", std::string("h\0i\0", 4), "hi"},
      {"surrogate pair", "text/plain; charset=utf-16le", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"lone surrogate", "text/plain; charset=utf-16le", std::string("\x00\xD8" "a\0", 4), "\xEF\xBF\xBD" "a"},
      {"odd trailing byte", "text/plain; charset=utf-16le", std::string("a\0b", 3), "a\xEF\xBF\xBD"},
      {"invalid UTF-8 byte", std::nullopt, "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut-off UTF-8 sequence is one replacement", std::nullopt, "x\xE2\x82", "x\xEF\xBF\xBD"},
      {"overlong form", std::nullopt, "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", std::nullopt, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"broken sequence gives its next byte back", std::nullopt, "\xE2(", "\xEF\xBF\xBD("},
      {"Shift_JIS", "text/plain; charset=shift_jis", "\x82\xA0", "\xE3\x81\x82"},
      {"GBK", "text/plain; charset=gb2312", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"EUC-KR", "text/plain; charset=euc-kr", "\xC7\xD1", "\xED\x95\x9C"},
      {"bad multi-byte sequence", "text/plain; charset=shift_jis", "a\x82 b", "a\xEF\xBF\xBD b"},
      {"cut-off multi-byte sequence", "text/plain; charset=shift_jis", "a\x82", "a\xEF\xBF\xBD"},
      {"replacement label", "text/plain; charset=iso-2022-kr", "anything", "\xEF\xBF\xBD"},
      {"replacement label, empty body", "text/plain; charset=iso-2022-kr", "", ""},
      {"x-user-defined", "text/plain; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
  };
  // The check does not stop the loop, so one wrong row leaves the others to be tried.
  for (const auto& c : cases) EXPECT_EQ(decode_reply_body(c.content_type, c.bytes), c.text) << c.name;
}

// White space around a label and its case are ignored, but a space inside it makes it unknown. An
// unknown label gives nullopt here, not a default encoding.
TEST(ReplyText, LabelsNameTheirEncodings) {
  EXPECT_EQ(encoding_for_label("latin1"), TextEncoding::windows_1252);
  EXPECT_EQ(encoding_for_label("\t US-ASCII\n"), TextEncoding::windows_1252);
  EXPECT_EQ(encoding_for_label("ks_c_5601-1987"), TextEncoding::euc_kr);
  EXPECT_EQ(encoding_for_label("unicodefffe"), TextEncoding::utf_16be);
  EXPECT_EQ(encoding_for_label("x-mac-ukrainian"), TextEncoding::x_mac_cyrillic);
  EXPECT_EQ(encoding_for_label("utf-32"), std::nullopt);
  EXPECT_EQ(encoding_for_label("latin 1"), std::nullopt);
}

// When written is set it is the compact dump of the parsed value, so the input's spacing and key
// order are not expected to survive.
struct JsonCase {
  const char* name;
  std::string text;
  std::optional<std::string> written;  // none: the body is {"raw": text}
};

// nested(2) is "[[]]". Put inside {"a":...}, nested(128) makes 129 levels, which shows that
// objects and arrays count towards the same limit.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The depth limit includes 128 itself. A refused text still yields a body, so a caller gets
// something to show for an HTML error page or a reply cut off halfway.
TEST(ReplyJson, OneValueWithJsonWhiteSpaceAndBoundedDepth) {
  const JsonCase cases[] = {
      {"object keys come out in byte order", R"({"z":1,"B":2,"a":{"y":[true,null],"x":"s"},"é":3})",
       R"({"B":2,"a":{"x":"s","y":[true,null]},"z":1,"é":3})"},
      {"white space around", " \t\r\n42\n ", "42"},
      {"a string", "\"accepted\"", "\"accepted\""},
      {"128 levels", nested(128), nested(128)},
      {"129 levels", nested(129), std::nullopt},
      {"129 levels of objects and arrays", std::string("{\"a\":") + nested(128) + "}", std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", "  \n", std::nullopt},
      {"an HTML page", "<html><body>Bad Gateway</body></html>", std::nullopt},
      {"two values", R"({"a":1}{"b":2})", std::nullopt},
      {"trailing text", "{} x", std::nullopt},
      {"form feed is not JSON white space", "\f{}", std::nullopt},
      {"byte-order mark left in the text", "\xEF\xBB\xBF{}", std::nullopt},
      {"comment", "{} // done", std::nullopt},
      {"lone surrogate escape", R"(["\ud800"])", std::nullopt},
      {"number beyond a double", "1e400", std::nullopt},
      {"cut off", R"({"a":)", std::nullopt},
  };
  for (const auto& c : cases) {
    json body = reply_body_json(c.text);
    if (c.written) {
      // The copy into ordered_json keeps the order in which body hands out its keys, so the dump
      // shows that order: "B" (0x42) before "a" (0x61), and "é" (first byte 0xC3) after "z".
      EXPECT_EQ(nlohmann::ordered_json(body).dump(), *c.written) << c.name;
    } else {
      // The double braces make an object with one pair. The parentheses around it are needed
      // because the macro would otherwise split its arguments at the comma.
      EXPECT_EQ(body, (json{{"raw", c.text}})) << c.name;
    }
  }
}

// Keys are sorted inside the body as well, so error comes before missing although it was parsed
// second. Array elements keep their places.
TEST(AutopostResultJson, BodyBeforeStatusWhateverTheStatus) {
  AutopostResult conflict{409, json::parse(R"({"missing":["youtube","tiktok"],"error":"not linked"})")};
  EXPECT_EQ(write_json(conflict).dump(), R"({"body":{"error":"not linked","missing":["youtube","tiktok"]},"status":409})");
  AutopostResult raw{500, reply_body_json("<h1>oops</h1>")};
  EXPECT_EQ(write_json(raw).dump(), R"({"body":{"raw":"<h1>oops</h1>"},"status":500})");
}

// Trailing slashes and a last "." are skipped, so "/videos/clip.mp4/." still gives clip.mp4. A
// last ".." is not resolved against its parent and leads to the fallback. Three dots are an
// ordinary name.
TEST(ClipFileName, LastComponentOrTheFallback) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/Videos/clip one.mp4", "clip one.mp4"},
      {"relative.mp4", "relative.mp4"},
      {"/videos/clips/", "clips"},
      {"/videos/clips//", "clips"},
      {"/videos/clip.mp4/.", "clip.mp4"},
      {"./x.mp4", "x.mp4"},
      {"...", "..."},
      {"", "clip.mp4"},
      {"/", "clip.mp4"},
      {".", "clip.mp4"},
      {"..", "clip.mp4"},
      {"/videos/..", "clip.mp4"},
      {"/videos/../", "clip.mp4"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(clip_file_name(path), name) << path;
}

}  // namespace
}  // namespace kelvane
