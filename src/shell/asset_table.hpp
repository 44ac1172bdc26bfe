// The page's files, stored inside the executable: Brotli-compressed bytes by path, and the hash-source of the
// script bundle for the content-security policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::shell {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  std::span<const std::uint8_t> compressed;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> entries;
  // Hash-sources ("'sha256-...'") for every page, then per page path.
  std::vector<std::string> global_script_hashes;
  std::map<std::string, std::vector<std::string>> page_script_hashes;

  // The stored entry for exactly `path`, or none. No normalisation: "/assets/../index.html" is not found.
  const EmbeddedAsset* find(std::string_view path) const;
  // The decoded bytes of the entry for `path`; none when the path is not in the table.
  std::optional<std::string> decode(std::string_view path) const;
};

// Decompresses one stored stream; none when it is not valid Brotli.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed);

// The content type the path's extension implies.
std::string_view content_type_for(std::string_view path);

// The table the build embedded from ui/dist.
const EmbeddedAssetTable& embedded_assets();

}  // namespace kelvane::shell
