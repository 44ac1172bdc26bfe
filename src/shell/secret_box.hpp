// Sealing the session token for the current user: libsodium's secret box under a per-user key. A sealed
// text carries a marker, so a clear token that an earlier version stored is told apart and read as it is.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kelvane::shell {

inline constexpr std::string_view sealed_marker = "kelvane-sealed:v1:";

using SecretKey = std::array<std::uint8_t, 32>;

bool is_sealed(std::string_view stored);

// The marker, then the Base64 of the nonce and the box.
std::string seal_with_key(const SecretKey& key, std::string_view value);

// The value of a sealed text; an unmarked text is returned as it is. The error texts never carry the text.
Result<std::string> unseal_with_key(const SecretKey& key, std::string_view stored);

// The key kept in `path` (32 bytes, readable by its owner only), made when there is none yet. The file's
// folder is the key's own, made 0700 and owned by this user. A key still kept at `earlier_path` (where
// earlier versions kept it) is moved to `path` once, so tokens sealed under it still open.
Result<SecretKey> load_or_create_key_file(const std::filesystem::path& path,
                                          const std::optional<std::filesystem::path>& earlier_path = std::nullopt);

}  // namespace kelvane::shell
