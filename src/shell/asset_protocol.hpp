// The asset protocol: local files by absolute path under the asset origin, with byte ranges so that the
// page's media elements can seek. Anything but a regular file that can be opened for reading answers 404.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::shell {

struct RangeAnswer {
  enum class Kind { whole, partial, unsatisfiable } kind = Kind::whole;
  std::uint64_t first = 0;  // inclusive, for partial
  std::uint64_t last = 0;   // inclusive, for partial
};

// How to answer a Range header for a file of `size` bytes. One range of the "bytes" unit is served
// ("a-b", "a-", "-n"; an end past the file is cut to it); a header that cannot be read or names several
// ranges is ignored (the whole file); a start at or past the end is unsatisfiable (416).
RangeAnswer resolve_range(std::optional<std::string_view> header, std::uint64_t size);

// The absolute path of "asset://localhost/<percent-encoded path>", or nothing.
std::optional<std::string> asset_path_from_uri(std::string_view uri);

}  // namespace kelvane::shell
