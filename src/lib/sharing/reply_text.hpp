// Turning the bytes of an HTTP reply into text the way a browser would: the charset named by the reply's
// Content-Type (by the labels browsers know), a byte-order mark that overrides it, and U+FFFD for every
// malformed sequence. Anything not understood falls back to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The encodings a label can name. `replacement` decodes any non-empty input to a single U+FFFD (it stands for
// encodings that are unsafe to decode); `x_user_defined` maps the upper half to U+F780..U+F7FF.
enum class TextEncoding {
  utf_8,
  ibm866,
  iso_8859_2,
  iso_8859_3,
  iso_8859_4,
  iso_8859_5,
  iso_8859_6,
  iso_8859_7,
  iso_8859_8,
  iso_8859_8_i,
  iso_8859_10,
  iso_8859_13,
  iso_8859_14,
  iso_8859_15,
  iso_8859_16,
  koi8_r,
  koi8_u,
  macintosh,
  windows_874,
  windows_1250,
  windows_1251,
  windows_1252,
  windows_1253,
  windows_1254,
  windows_1255,
  windows_1256,
  windows_1257,
  windows_1258,
  x_mac_cyrillic,
  gbk,
  gb18030,
  big5,
  euc_jp,
  iso_2022_jp,
  shift_jis,
  euc_kr,
  replacement,
  utf_16be,
  utf_16le,
  x_user_defined,
};

// The encoding a label names ("latin1", " UTF-8 ", "ks_c_5601-1987"), compared without surrounding ASCII
// white space and without ASCII case; none for an unknown label.
std::optional<TextEncoding> encoding_for_label(std::string_view label);

// The charset parameter's value of a Content-Type header value, when the value is made of visible ASCII
// characters or tabs and parses as a media type ("type/subtype" and parameters); none otherwise.
std::optional<std::string> media_type_charset(std::string_view content_type);

// Decodes `bytes` in `encoding`; a leading UTF-8, UTF-16LE or UTF-16BE byte-order mark overrides it and is
// dropped. Malformed input becomes U+FFFD. The result is UTF-8.
std::string decode_text(std::string_view bytes, TextEncoding encoding);

// The reply body as text: the encoding from `content_type` (the header's raw value, if the reply had one),
// else UTF-8, through `decode_text`.
std::string decode_reply_body(const std::optional<std::string>& content_type, std::string_view bytes);

}  // namespace kelvane
