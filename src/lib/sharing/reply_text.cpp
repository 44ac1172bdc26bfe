/*
 * Decodes the body of a reply to UTF-8 in three steps: the charset is parsed out of the
 * Content-Type value, looked up in a table of labels, and the bytes are handed to the decoder for
 * the encoding found. A header that is absent, malformed or names an unknown charset leaves UTF-8
 * in force, and a byte-order mark on the body beats whatever the header said. The Unicode
 * encodings, x-user-defined and replacement are decoded by code in here, and the rest goes through
 * iconv. Single-byte encodings use iconv only to fill a table that is kept for the life of the
 * process and shared between threads under a mutex, while multi-byte ones open a converter for
 * each call.
 */
#include "sharing/reply_text.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "support/utf8.hpp"

namespace kelvane {

namespace {

// One row of the label table. `name` has to be lower case, because encoding_for_label lowers only
// its input and then compares exactly, so a row with a capital letter could never match.
struct Label {
  std::string_view name;
  TextEncoding encoding;
};

// Every label browsers accept for a charset, lower case, grouped by the encoding it names.
constexpr Label labels[] = {
    {"unicode-1-1-utf-8", TextEncoding::utf_8}, {"unicode11utf8", TextEncoding::utf_8},
    {"unicode20utf8", TextEncoding::utf_8}, {"utf-8", TextEncoding::utf_8}, {"utf8", TextEncoding::utf_8},
    {"x-unicode20utf8", TextEncoding::utf_8},

    {"866", TextEncoding::ibm866}, {"cp866", TextEncoding::ibm866}, {"csibm866", TextEncoding::ibm866},
    {"ibm866", TextEncoding::ibm866},

    {"csisolatin2", TextEncoding::iso_8859_2}, {"iso-8859-2", TextEncoding::iso_8859_2},
    {"iso-ir-101", TextEncoding::iso_8859_2}, {"iso8859-2", TextEncoding::iso_8859_2},
    {"iso88592", TextEncoding::iso_8859_2}, {"iso_8859-2", TextEncoding::iso_8859_2},
    {"iso_8859-2:1987", TextEncoding::iso_8859_2}, {"l2", TextEncoding::iso_8859_2},
    {"latin2", TextEncoding::iso_8859_2},

    {"csisolatin3", TextEncoding::iso_8859_3}, {"iso-8859-3", TextEncoding::iso_8859_3},
    {"iso-ir-109", TextEncoding::iso_8859_3}, {"iso8859-3", TextEncoding::iso_8859_3},
    {"iso88593", TextEncoding::iso_8859_3}, {"iso_8859-3", TextEncoding::iso_8859_3},
    {"iso_8859-3:1988", TextEncoding::iso_8859_3}, {"l3", TextEncoding::iso_8859_3},
    {"latin3", TextEncoding::iso_8859_3},

    {"csisolatin4", TextEncoding::iso_8859_4}, {"iso-8859-4", TextEncoding::iso_8859_4},
    {"iso-ir-110", TextEncoding::iso_8859_4}, {"iso8859-4", TextEncoding::iso_8859_4},
    {"iso88594", TextEncoding::iso_8859_4}, {"iso_8859-4", TextEncoding::iso_8859_4},
    {"iso_8859-4:1988", TextEncoding::iso_8859_4}, {"l4", TextEncoding::iso_8859_4},
    {"latin4", TextEncoding::iso_8859_4},

    {"csisolatincyrillic", TextEncoding::iso_8859_5}, {"cyrillic", TextEncoding::iso_8859_5},
    {"iso-8859-5", TextEncoding::iso_8859_5}, {"iso-ir-144", TextEncoding::iso_8859_5},
    {"iso8859-5", TextEncoding::iso_8859_5}, {"iso88595", TextEncoding::iso_8859_5},
    {"iso_8859-5", TextEncoding::iso_8859_5}, {"iso_8859-5:1988", TextEncoding::iso_8859_5},

    {"arabic", TextEncoding::iso_8859_6}, {"asmo-708", TextEncoding::iso_8859_6},
    {"csiso88596e", TextEncoding::iso_8859_6}, {"csiso88596i", TextEncoding::iso_8859_6},
    {"csisolatinarabic", TextEncoding::iso_8859_6}, {"ecma-114", TextEncoding::iso_8859_6},
    {"iso-8859-6", TextEncoding::iso_8859_6}, {"iso-8859-6-e", TextEncoding::iso_8859_6},
    {"iso-8859-6-i", TextEncoding::iso_8859_6}, {"iso-ir-127", TextEncoding::iso_8859_6},
    {"iso8859-6", TextEncoding::iso_8859_6}, {"iso88596", TextEncoding::iso_8859_6},
    {"iso_8859-6", TextEncoding::iso_8859_6}, {"iso_8859-6:1987", TextEncoding::iso_8859_6},

    {"csisolatingreek", TextEncoding::iso_8859_7}, {"ecma-118", TextEncoding::iso_8859_7},
    {"elot_928", TextEncoding::iso_8859_7}, {"greek", TextEncoding::iso_8859_7},
    {"greek8", TextEncoding::iso_8859_7}, {"iso-8859-7", TextEncoding::iso_8859_7},
    {"iso-ir-126", TextEncoding::iso_8859_7}, {"iso8859-7", TextEncoding::iso_8859_7},
    {"iso88597", TextEncoding::iso_8859_7}, {"iso_8859-7", TextEncoding::iso_8859_7},
    {"iso_8859-7:1987", TextEncoding::iso_8859_7}, {"sun_eu_greek", TextEncoding::iso_8859_7},

    {"csiso88598e", TextEncoding::iso_8859_8}, {"csisolatinhebrew", TextEncoding::iso_8859_8},
    {"hebrew", TextEncoding::iso_8859_8}, {"iso-8859-8", TextEncoding::iso_8859_8},
    {"iso-8859-8-e", TextEncoding::iso_8859_8}, {"iso-ir-138", TextEncoding::iso_8859_8},
    {"iso8859-8", TextEncoding::iso_8859_8}, {"iso88598", TextEncoding::iso_8859_8},
    {"iso_8859-8", TextEncoding::iso_8859_8}, {"iso_8859-8:1988", TextEncoding::iso_8859_8},
    {"visual", TextEncoding::iso_8859_8},

    {"csiso88598i", TextEncoding::iso_8859_8_i}, {"iso-8859-8-i", TextEncoding::iso_8859_8_i},
    {"logical", TextEncoding::iso_8859_8_i},

    {"csisolatin6", TextEncoding::iso_8859_10}, {"iso-8859-10", TextEncoding::iso_8859_10},
    {"iso-ir-157", TextEncoding::iso_8859_10}, {"iso8859-10", TextEncoding::iso_8859_10},
    {"iso885910", TextEncoding::iso_8859_10}, {"l6", TextEncoding::iso_8859_10},
    {"latin6", TextEncoding::iso_8859_10},

    {"iso-8859-13", TextEncoding::iso_8859_13}, {"iso8859-13", TextEncoding::iso_8859_13},
    {"iso885913", TextEncoding::iso_8859_13},

    {"iso-8859-14", TextEncoding::iso_8859_14}, {"iso8859-14", TextEncoding::iso_8859_14},
    {"iso885914", TextEncoding::iso_8859_14},

    {"csisolatin9", TextEncoding::iso_8859_15}, {"iso-8859-15", TextEncoding::iso_8859_15},
    {"iso8859-15", TextEncoding::iso_8859_15}, {"iso885915", TextEncoding::iso_8859_15},
    {"iso_8859-15", TextEncoding::iso_8859_15}, {"l9", TextEncoding::iso_8859_15},

    {"iso-8859-16", TextEncoding::iso_8859_16},

    {"cskoi8r", TextEncoding::koi8_r}, {"koi", TextEncoding::koi8_r}, {"koi8", TextEncoding::koi8_r},
    {"koi8-r", TextEncoding::koi8_r}, {"koi8_r", TextEncoding::koi8_r},

    {"koi8-ru", TextEncoding::koi8_u}, {"koi8-u", TextEncoding::koi8_u},

    {"csmacintosh", TextEncoding::macintosh}, {"mac", TextEncoding::macintosh},
    {"macintosh", TextEncoding::macintosh}, {"x-mac-roman", TextEncoding::macintosh},

    {"dos-874", TextEncoding::windows_874}, {"iso-8859-11", TextEncoding::windows_874},
    {"iso8859-11", TextEncoding::windows_874}, {"iso885911", TextEncoding::windows_874},
    {"tis-620", TextEncoding::windows_874}, {"windows-874", TextEncoding::windows_874},

    {"cp1250", TextEncoding::windows_1250}, {"windows-1250", TextEncoding::windows_1250},
    {"x-cp1250", TextEncoding::windows_1250},

    {"cp1251", TextEncoding::windows_1251}, {"windows-1251", TextEncoding::windows_1251},
    {"x-cp1251", TextEncoding::windows_1251},

    {"ansi_x3.4-1968", TextEncoding::windows_1252}, {"ascii", TextEncoding::windows_1252},
    {"cp1252", TextEncoding::windows_1252}, {"cp819", TextEncoding::windows_1252},
    {"csisolatin1", TextEncoding::windows_1252}, {"ibm819", TextEncoding::windows_1252},
    {"iso-8859-1", TextEncoding::windows_1252}, {"iso-ir-100", TextEncoding::windows_1252},
    {"iso8859-1", TextEncoding::windows_1252}, {"iso88591", TextEncoding::windows_1252},
    {"iso_8859-1", TextEncoding::windows_1252}, {"iso_8859-1:1987", TextEncoding::windows_1252},
    {"l1", TextEncoding::windows_1252}, {"latin1", TextEncoding::windows_1252},
    {"us-ascii", TextEncoding::windows_1252}, {"windows-1252", TextEncoding::windows_1252},
    {"x-cp1252", TextEncoding::windows_1252},

    {"cp1253", TextEncoding::windows_1253}, {"windows-1253", TextEncoding::windows_1253},
    {"x-cp1253", TextEncoding::windows_1253},

    {"cp1254", TextEncoding::windows_1254}, {"csisolatin5", TextEncoding::windows_1254},
    {"iso-8859-9", TextEncoding::windows_1254}, {"iso-ir-148", TextEncoding::windows_1254},
    {"iso8859-9", TextEncoding::windows_1254}, {"iso88599", TextEncoding::windows_1254},
    {"iso_8859-9", TextEncoding::windows_1254}, {"iso_8859-9:1989", TextEncoding::windows_1254},
    {"l5", TextEncoding::windows_1254}, {"latin5", TextEncoding::windows_1254},
    {"windows-1254", TextEncoding::windows_1254}, {"x-cp1254", TextEncoding::windows_1254},

    {"cp1255", TextEncoding::windows_1255}, {"windows-1255", TextEncoding::windows_1255},
    {"x-cp1255", TextEncoding::windows_1255},

    {"cp1256", TextEncoding::windows_1256}, {"windows-1256", TextEncoding::windows_1256},
    {"x-cp1256", TextEncoding::windows_1256},

    {"cp1257", TextEncoding::windows_1257}, {"windows-1257", TextEncoding::windows_1257},
    {"x-cp1257", TextEncoding::windows_1257},

    {"cp1258", TextEncoding::windows_1258}, {"windows-1258", TextEncoding::windows_1258},
    {"x-cp1258", TextEncoding::windows_1258},

    {"x-mac-cyrillic", TextEncoding::x_mac_cyrillic}, {"x-mac-ukrainian", TextEncoding::x_mac_cyrillic},

    {"chinese", TextEncoding::gbk}, {"csgb2312", TextEncoding::gbk}, {"csiso58gb231280", TextEncoding::gbk},
    {"gb2312", TextEncoding::gbk}, {"gb_2312", TextEncoding::gbk}, {"gb_2312-80", TextEncoding::gbk},
    {"gbk", TextEncoding::gbk}, {"iso-ir-58", TextEncoding::gbk}, {"x-gbk", TextEncoding::gbk},

    {"gb18030", TextEncoding::gb18030},

    {"big5", TextEncoding::big5}, {"big5-hkscs", TextEncoding::big5}, {"cn-big5", TextEncoding::big5},
    {"csbig5", TextEncoding::big5}, {"x-x-big5", TextEncoding::big5},

    {"cseucpkdfmtjapanese", TextEncoding::euc_jp}, {"euc-jp", TextEncoding::euc_jp},
    {"x-euc-jp", TextEncoding::euc_jp},

    {"csiso2022jp", TextEncoding::iso_2022_jp}, {"iso-2022-jp", TextEncoding::iso_2022_jp},

    {"csshiftjis", TextEncoding::shift_jis}, {"ms932", TextEncoding::shift_jis},
    {"ms_kanji", TextEncoding::shift_jis}, {"shift-jis", TextEncoding::shift_jis},
    {"shift_jis", TextEncoding::shift_jis}, {"sjis", TextEncoding::shift_jis},
    {"windows-31j", TextEncoding::shift_jis}, {"x-sjis", TextEncoding::shift_jis},

    {"cseuckr", TextEncoding::euc_kr}, {"csksc56011987", TextEncoding::euc_kr},
    {"euc-kr", TextEncoding::euc_kr}, {"iso-ir-149", TextEncoding::euc_kr}, {"korean", TextEncoding::euc_kr},
    {"ks_c_5601-1987", TextEncoding::euc_kr}, {"ks_c_5601-1989", TextEncoding::euc_kr},
    {"ksc5601", TextEncoding::euc_kr}, {"ksc_5601", TextEncoding::euc_kr},
    {"windows-949", TextEncoding::euc_kr},

    {"csiso2022kr", TextEncoding::replacement}, {"hz-gb-2312", TextEncoding::replacement},
    {"iso-2022-cn", TextEncoding::replacement}, {"iso-2022-cn-ext", TextEncoding::replacement},
    {"iso-2022-kr", TextEncoding::replacement}, {"replacement", TextEncoding::replacement},

    {"unicodefffe", TextEncoding::utf_16be}, {"utf-16be", TextEncoding::utf_16be},

    {"csunicode", TextEncoding::utf_16le}, {"iso-10646-ucs-2", TextEncoding::utf_16le},
    {"ucs-2", TextEncoding::utf_16le}, {"unicode", TextEncoding::utf_16le},
    {"unicodefeff", TextEncoding::utf_16le}, {"utf-16", TextEncoding::utf_16le},
    {"utf-16le", TextEncoding::utf_16le},

    {"x-user-defined", TextEncoding::x_user_defined},
};


// Form feed counts here and vertical tab does not, which differs from std::isspace; the result
// also does not depend on the locale. The header parser skips only spaces and tabs and so does not
// use this.
bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Independent of the locale: bytes outside A to Z, including those from 0x80 up, come back
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters an HTTP token may hold. Space, '/', ';', '=' and '"' are not among them, and
// media_type_charset relies on that to stop its tokens at those delimiters.
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// UTF-8 with each maximal malformed subpart replaced by one U+FFFD, as browsers decode it.
std::string decode_utf8(std::string_view bytes) {
  // A state machine over single bytes: `needed` is how many continuation bytes the current
  // sequence takes (0 between characters), `seen` how many have come, and `lower` and `upper`
  // bound the next continuation byte. Between characters the bounds are back at 0x80 and 0xBF.
  std::string out;
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned byte = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      // The lead-byte ranges leave out 0xC0 and 0xC1, which could only start overlong forms of
      // ASCII, and 0xF5 upward, which would pass U+10FFFF.
      if (byte <= 0x7F) {
        out.push_back(static_cast<char>(byte));
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one above
        // 0x9F would encode a surrogate (U+D800 to U+DFFF). Narrowing the bounds rejects both at
        // the second byte.
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        needed = 2;
        code_point = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        // The same for four bytes: 0xF0 followed by less than 0x90 is overlong, and 0xF4 followed
        // by more than 0x8F lies beyond U+10FFFF.
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = byte & 0x07;
      } else {
        // A stray continuation byte or an impossible lead byte is an error by itself, so two of
        // them in a row give two U+FFFD.
        append_utf8(out, replacement_character);
      }
      continue;
    }
    // `i` is not advanced on this path, so the offending byte is read again as a possible lead
    // byte. E2 82 41 therefore gives one U+FFFD and then "A"; consuming the byte here would
    // swallow the letter.
    if (byte < lower || byte > upper) {
      // The sequence so far is one error; the byte that broke it starts afresh.
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      append_utf8(out, replacement_character);
      continue;
    }
    ++i;
    // The narrowed bounds hold for the second byte of a sequence only, so they are widened again
    // as soon as one continuation byte is accepted.
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds its low six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC,
    // which is the euro sign.
    code_point = (code_point << 6) | (byte & 0x3F);
    if (++seen == needed) {
      append_utf8(out, code_point);
      code_point = 0;
      needed = seen = 0;
    }
  }
  // Input that ends inside a sequence gives one U+FFFD, however many of its bytes had arrived.
  if (needed != 0) append_utf8(out, replacement_character);
  return out;
}

// Works on single bytes with two pending values that live across iterations: `lead_byte` is the
// first half of a code unit, `lead_surrogate` a high surrogate waiting for its partner. Input of
// odd length therefore needs no check beforehand.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::optional<unsigned> lead_byte;
  std::optional<char16_t> lead_surrogate;
  for (char c : bytes) {
    const unsigned byte = static_cast<unsigned char>(c);
    if (!lead_byte) {
      lead_byte = byte;
      continue;
    }
    // `lead_byte` came first in the input, so it is the low half in little-endian order: 41 00
    // gives 0x0041 there and 0x4100 in big-endian order.
    const char16_t unit = static_cast<char16_t>(little_endian ? (byte << 8) | *lead_byte : (*lead_byte << 8) | byte);
    lead_byte.reset();
    if (lead_surrogate) {
      const char16_t lead = *lead_surrogate;
      // Cleared before the partner is looked at, so a pending surrogate is used once whether or
      // not the pair turns out valid.
      lead_surrogate.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each half carries ten bits above U+10000: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        append_utf8(out, 0x10000 + ((char32_t(lead) - 0xD800) << 10) + (char32_t(unit) - 0xDC00));
        continue;
      }
      append_utf8(out, replacement_character);  // the unit itself is read afresh below
    }
    // A unit that failed to complete a pair also arrives here. D83D 0041 gives U+FFFD and "A", and
    // after two high surrogates in a row the second one is still waiting for its partner.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low surrogate with no high one before it.
      append_utf8(out, replacement_character);
    } else {
      append_utf8(out, unit);
    }
  }
  // A dangling byte and an unpaired high surrogate left at the end together cost a single U+FFFD,
  // not two.
  if (lead_byte || lead_surrogate) append_utf8(out, replacement_character);
  return out;
}

// The system converter's name for an encoding, for those it decodes for us.
const char* converter_name(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::ibm866: return "IBM866";
    case TextEncoding::iso_8859_2: return "ISO-8859-2";
    case TextEncoding::iso_8859_3: return "ISO-8859-3";
    case TextEncoding::iso_8859_4: return "ISO-8859-4";
    case TextEncoding::iso_8859_5: return "ISO-8859-5";
    case TextEncoding::iso_8859_6: return "ISO-8859-6";
    case TextEncoding::iso_8859_7: return "ISO-8859-7";
    case TextEncoding::iso_8859_8:
    case TextEncoding::iso_8859_8_i: return "ISO-8859-8";  // the two differ only in text direction
    case TextEncoding::iso_8859_10: return "ISO-8859-10";
    case TextEncoding::iso_8859_13: return "ISO-8859-13";
    case TextEncoding::iso_8859_14: return "ISO-8859-14";
    case TextEncoding::iso_8859_15: return "ISO-8859-15";
    case TextEncoding::iso_8859_16: return "ISO-8859-16";
    case TextEncoding::koi8_r: return "KOI8-R";
    case TextEncoding::koi8_u: return "KOI8-RU";  // browsers' KOI8-U carries the Belarusian letters too
    case TextEncoding::macintosh: return "MACINTOSH";
    case TextEncoding::windows_874: return "CP874";
    case TextEncoding::windows_1250: return "CP1250";
    case TextEncoding::windows_1251: return "CP1251";
    case TextEncoding::windows_1252: return "CP1252";
    case TextEncoding::windows_1253: return "CP1253";
    case TextEncoding::windows_1254: return "CP1254";
    case TextEncoding::windows_1255: return "CP1255";
    case TextEncoding::windows_1256: return "CP1256";
    case TextEncoding::windows_1257: return "CP1257";
    case TextEncoding::windows_1258: return "CP1258";
    case TextEncoding::x_mac_cyrillic: return "MS-MAC-CYRILLIC";
    // Browsers decode GBK with the GB18030 decoder, Big5 with the Hong Kong extensions, Shift_JIS and
    // EUC-KR with the Windows code pages' extensions.
    case TextEncoding::gbk:
    case TextEncoding::gb18030: return "GB18030";
    case TextEncoding::big5: return "BIG5-HKSCS";
    case TextEncoding::euc_jp: return "EUC-JP";
    case TextEncoding::iso_2022_jp: return "ISO-2022-JP";
    case TextEncoding::shift_jis: return "CP932";
    case TextEncoding::euc_kr: return "CP949";
    // Reached only by the encodings that decode_text handles in its own switch. A new enumerator
    // needs a case either there or here, since the callers pass this name to iconv_open without
    // checking it for null.
    default: return nullptr;
  }
}

// Depends on the order of TextEncoding: windows_1250 to windows_1258 must stay contiguous, with
// nothing else placed between them.
bool is_windows_code_page(TextEncoding encoding) {
  return encoding == TextEncoding::windows_874 ||
         (encoding >= TextEncoding::windows_1250 && encoding <= TextEncoding::windows_1258);
}

// Also depends on the order of the enumerators. Whatever is inserted between ibm866 and
// x_mac_cyrillic will be decoded one byte at a time through a 128-entry table.
bool is_single_byte(TextEncoding encoding) {
  return encoding >= TextEncoding::ibm866 && encoding <= TextEncoding::x_mac_cyrillic;
}

// Owns one iconv descriptor and closes it on destruction. Copying is deleted because two owners
// would close the same descriptor twice. A failed open does not throw, so users must ask ok()
// before they call get().
class Converter {
 public:
  Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure with the value -1 cast to iconv_t, not with a null handle.
  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

using UpperHalf = std::array<char32_t, 128>;

// The code points of bytes 0x80..0xFF of a single-byte encoding, read once from the system converter.
UpperHalf build_upper_half(TextEncoding encoding) {
  UpperHalf table;
  // The default for bytes that get no mapping: a slot left untouched below decodes to U+FFFD.
  table.fill(replacement_character);
  // Naming the byte order keeps a byte-order mark out of the output and fixes how the four bytes
  // are put together below, whatever the host's own order is.
  Converter converter("UTF-32LE", converter_name(encoding));
  for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
    char32_t& slot = table[byte - 0x80];
    // Windows code pages give their unassigned bytes of 0x80..0x9F the control characters of the same value.
    if (is_windows_code_page(encoding) && byte <= 0x9F) slot = byte;
    // Goes on to the next byte instead of leaving the loop, so that a Windows code page still gets
    // its control characters for 0x80 to 0x9F when the converter cannot be opened.
    if (!converter.ok()) continue;
    // A call without input puts the converter back into its initial state, so that each byte is
    // converted independently of the ones before it.
    iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
    char in = static_cast<char>(byte);
    char* in_ptr = &in;
    std::size_t in_left = 1;
    unsigned char out[8];
    char* out_ptr = reinterpret_cast<char*>(out);
    std::size_t out_left = sizeof out;
    // A refused byte keeps the value the slot already has. If 0x81 is refused in windows-1252 it
    // stays U+0081, whereas a refused byte in an ISO-8859 encoding stays U+FFFD.
    if (iconv(converter.get(), &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) continue;
    if (sizeof out - out_left != 4) continue;
    // Joins the little-endian bytes: 0x80 in windows-1252 comes out as AC 20 00 00, which gives
    // 0x20AC.
    slot = char32_t(out[0]) | (char32_t(out[1]) << 8) | (char32_t(out[2]) << 16) | (char32_t(out[3]) << 24);
  }
  return table;
}

// Returns a table built on first use. The lock is held during the build, so concurrent first
// callers wait instead of building twice. Callers read the returned reference after the lock is
// released, which holds only because a finished table is never changed or removed.
const UpperHalf& upper_half(TextEncoding encoding) {
  static std::mutex mutex;
  static std::map<TextEncoding, std::unique_ptr<UpperHalf>> tables;
  std::lock_guard<std::mutex> hold(mutex);
  // The lookup inserts a null pointer for a new encoding. If building the table throws, the slot
  // remains null and the next call tries again.
  auto& slot = tables[encoding];
  if (!slot) slot = std::make_unique<UpperHalf>(build_upper_half(encoding));
  return *slot;
}

std::string decode_single_byte(std::string_view bytes, TextEncoding encoding) {
  const UpperHalf& table = upper_half(encoding);
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const unsigned byte = static_cast<unsigned char>(c);
    // Bytes below 0x80 are taken as ASCII without consulting the table, which covers the upper
    // half only: 0xE9 reads entry 0x69.
    if (byte < 0x80) out.push_back(c);
    else append_utf8(out, table[byte - 0x80]);
  }
  return out;
}

// Multi-byte encodings through the system converter; a sequence it refuses costs one byte and one U+FFFD.
std::string decode_multi_byte(std::string_view bytes, TextEncoding encoding) {
  std::string out;
  // The converter belongs to this call alone, so shift state, such as ISO-2022-JP's current
  // character set, cannot carry over into another reply or thread.
  Converter converter("UTF-8", converter_name(encoding));
  // Without a converter the ASCII part of the text survives and every other byte becomes its own
  // U+FFFD.
  if (!converter.ok()) {
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
      else append_utf8(out, replacement_character);
    }
    return out;
  }
  std::string buffer(4096, '\0');
  // iconv takes a pointer to non-const input although it only reads the bytes; the cast serves
  // that signature.
  char* in_ptr = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  // Appends what the last call wrote, measured from the start of the buffer. It has to run after
  // failed calls too, because iconv may have written good output before it met the error.
  auto drain = [&](char* out_ptr) { out.append(buffer.data(), static_cast<std::size_t>(out_ptr - buffer.data())); };
  while (in_left > 0) {
    char* out_ptr = buffer.data();
    std::size_t out_left = buffer.size();
    // iconv moves `in_ptr` and `in_left` past what it converted, so the next round resumes there.
    // Any result other than -1 means that the whole input was consumed.
    const std::size_t converted = iconv(converter.get(), &in_ptr, &in_left, &out_ptr, &out_left);
    drain(out_ptr);
    if (converted != static_cast<std::size_t>(-1)) break;
    // The buffer was merely full. It has been drained above, so the conversion continues from the
    // same place with no character lost.
    if (errno == E2BIG) continue;
    append_utf8(out, replacement_character);
    if (errno == EINVAL) break;  // a sequence cut off by the end of the input
    // After an invalid sequence `in_ptr` still points at its start. Without this step the loop
    // would meet the same bytes for ever.
    ++in_ptr;
    --in_left;
  }
  // A last call with no input makes the converter write out any character it was holding back
  // while waiting to see what followed. Without it the end of the text could be lost.
  char* out_ptr = buffer.data();
  std::size_t out_left = buffer.size();
  iconv(converter.get(), nullptr, nullptr, &out_ptr, &out_left);
  drain(out_ptr);
  return out;
}

}  // namespace

// Trims and lowers the label, then scans the table: " Latin1 " becomes "latin1" and gives
// windows_1252. A label that is empty after trimming matches no row.
std::optional<TextEncoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  std::string lowered;
  lowered.reserve(label.size());
  for (char c : label) lowered.push_back(ascii_lower(c));
  for (const Label& entry : labels) {
    if (entry.name == lowered) return entry.encoding;
  }
  return std::nullopt;
}

// A strict parser that goes over the value once, with `at` as the cursor shared by the two helpers
// below. Any syntax error discards the whole value, even a charset already read: "text/html;
// charset=latin1; x" gives none, because the last parameter has no '='.
std::optional<std::string> media_type_charset(std::string_view value) {
  for (char c : value) {
    const unsigned byte = static_cast<unsigned char>(c);
    if (!(c == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
  }
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  };
  // Returns a view into `value`, possibly empty, and leaves `at` on the first character that is
  // not part of the token. Callers have to test for empty themselves.
  auto token = [&]() -> std::string_view {
    const std::size_t start = at;
    while (at < value.size() && is_token_char(value[at])) ++at;
    return value.substr(start, at - start);
  };

  skip_space();
  if (token().empty()) return std::nullopt;
  // The '/' must follow the type directly; white space around it makes the value invalid.
  if (at >= value.size() || value[at] != '/') return std::nullopt;
  ++at;
  if (token().empty()) return std::nullopt;

  // Stays empty for a valid media type that has no charset, so callers cannot tell that case from
  // a syntax error.
  std::optional<std::string> charset;
  for (;;) {
    skip_space();
    if (at >= value.size()) break;
    // After the subtype or a complete parameter, only a semicolon or the end of the value may
    // follow.
    if (value[at] != ';') return std::nullopt;
    ++at;
    skip_space();
    if (at >= value.size()) break;  // a trailing semicolon
    std::string_view name = token();
    // No white space is allowed between the name and '='. The bounds test comes first, so a name
    // at the very end is refused without reading past the value.
    if (name.empty() || at >= value.size() || value[at] != '=') return std::nullopt;
    ++at;
    std::string parameter;
    // In the quoted form spaces, semicolons and other non-token characters may appear in the
    // value; in the bare form they end it.
    if (at < value.size() && value[at] == '"') {
      ++at;
      bool closed = false;
      while (at < value.size()) {
        char c = value[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, a quote included, so "a\"b" in quotes is
        // read as a"b. A backslash as the last character is an error.
        if (c == '\\') {
          if (at >= value.size()) return std::nullopt;
          c = value[at++];
        }
        parameter.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      std::string_view bare = token();
      // A bare value must not be empty, although a quoted one may be.
      if (bare.empty()) return std::nullopt;
      parameter = bare;
    }
    std::string lowered_name;
    for (char c : name) lowered_name.push_back(ascii_lower(c));
    // The first charset wins: "charset=latin1; charset=utf-8" gives latin1. Later ones are ignored
    // but still have to be well formed.
    if (lowered_name == "charset" && !charset) charset = std::move(parameter);
  }
  return charset;
}

std::string decode_text(std::string_view bytes, TextEncoding encoding) {
  // substr stops at the end of the input, so a body shorter than the mark just compares unequal.
  auto starts_with = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  // None of the three marks is the beginning of another, so the order of these tests does not
  // matter. A mark also overrides `replacement`, in which case the body is decoded after all.
  if (starts_with("\xEF\xBB\xBF")) {
    encoding = TextEncoding::utf_8;
    bytes.remove_prefix(3);
  } else if (starts_with("\xFE\xFF")) {
    encoding = TextEncoding::utf_16be;
    bytes.remove_prefix(2);
  } else if (starts_with("\xFF\xFE")) {
    encoding = TextEncoding::utf_16le;
    bytes.remove_prefix(2);
  }

  switch (encoding) {
    case TextEncoding::utf_8: return decode_utf8(bytes);
    case TextEncoding::utf_16le: return decode_utf16(bytes, /*little_endian=*/true);
    case TextEncoding::utf_16be: return decode_utf16(bytes, /*little_endian=*/false);
    case TextEncoding::replacement: {
      std::string out;
      // One U+FFFD stands for the entire body, whatever its length, and an empty body stays empty.
      if (!bytes.empty()) append_utf8(out, replacement_character);
      return out;
    }
    case TextEncoding::x_user_defined: {
      std::string out;
      for (char c : bytes) {
        const unsigned byte = static_cast<unsigned char>(c);
        // Shifts the upper half into the private use area: 0x80 becomes U+F780 and 0xFF becomes
        // U+F7FF.
        if (byte < 0x80) out.push_back(c);
        else append_utf8(out, 0xF780 + byte - 0x80);
      }
      return out;
    }
    default: break;
  }
  // Every encoding that gets this far has a name in converter_name, which both remaining decoders
  // need.
  if (is_single_byte(encoding)) return decode_single_byte(bytes, encoding);
  return decode_multi_byte(bytes, encoding);
}

std::string decode_reply_body(const std::optional<std::string>& content_type, std::string_view bytes) {
  TextEncoding encoding = TextEncoding::utf_8;
  if (content_type) {
    if (auto charset = media_type_charset(*content_type)) {
      // An unknown label leaves the UTF-8 default in place, just as a missing or malformed header
      // does.
      if (auto named = encoding_for_label(*charset)) encoding = *named;
    }
  }
  return decode_text(bytes, encoding);
}

}  // namespace kelvane
