/*
 * Turns the two texts of an asset request, its Range header and its URI, into values the answering
 * code can act on. Neither function touches the file system: one is told the size, the other only
 * decodes. They treat bad input differently: an unreadable range falls back to the whole file, a
 * malformed URI gives nothing.
 */
#include "shell/asset_protocol.hpp"

#include <limits>

#include "shell/shell.hpp"

namespace kelvane::shell {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
  // Nineteen digits stay below 10^19, which 64 unsigned bits can hold, so the loop cannot
  // overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RangeAnswer resolve_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeAnswer whole;
  if (!header) return whole;
  std::string_view text = trim(*header);
  constexpr std::string_view unit = "bytes=";
  if (text.substr(0, unit.size()) != unit) return whole;
  text = trim(text.substr(unit.size()));
  if (text.find(',') != std::string_view::npos) return whole;
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view from = trim(text.substr(0, dash)), to = trim(text.substr(dash + 1));
  RangeAnswer out;
  out.kind = RangeAnswer::Kind::partial;
  if (from.empty()) {  // the last n bytes
    auto suffix = number(to);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {RangeAnswer::Kind::unsatisfiable, 0, 0};
    // Of 1000 bytes, "-200" gives 800 to 999, and "-5000" gives 0 to 999, still as a partial
    // answer.
    out.first = *suffix >= size ? 0 : size - *suffix;
    out.last = size - 1;
    return out;
  }
  auto first = number(from);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!to.empty()) {
    last = number(to);
    if (!last || *last < *first) return whole;
  }
  // An empty file always ends here, so size - 1 below cannot wrap.
  if (*first >= size) return {RangeAnswer::Kind::unsatisfiable, 0, 0};
  out.first = *first;
  out.last = last && *last < size ? *last : size - 1;
  return out;
}

std::optional<std::string> asset_path_from_uri(std::string_view uri) {
  const std::string prefix = std::string(asset_origin) + "/";
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view encoded = uri.substr(prefix.size());
  // Cut before decoding, so an encoded "%3F" stays part of the file name.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int high = hex_value(encoded[i + 1]), low = hex_value(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return std::nullopt;
    path += c;
    i += 2;
  }
  // The prefix has already used up the origin's slash; the path needs its own, as "%2Fhome" gives
  // "/home".
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

}  // namespace kelvane::shell
