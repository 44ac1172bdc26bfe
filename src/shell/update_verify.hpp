// What the updater decides before it installs anything: whether a release is newer than the running
// program, what the release manifest says, and whether a downloaded archive carries a valid minisign
// signature of the configured key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace kelvane::shell {

// A semantic version: major.minor.patch, an optional pre-release after "-" and build data after "+"
// (which does not count in comparisons).
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;
};

// Parses "1.2.3", "1.2.3-beta.2+build.7" (a leading "v" is allowed); nothing for any other text.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Negative when a precedes b, zero when they are of equal precedence, positive when a follows b.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// The platform entry this build reads from a release manifest.
inline constexpr const char* update_platform_key = "linux-x86_64";

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the archive's https address
  std::string signature;  // the minisign signature file's text
};

// Reads a manifest: version, notes, pub_date and platforms[update_platform_key] {url, signature}. The
// signature may be the signature file's text or that text in Base64.
Result<ReleaseManifest> parse_release_manifest(std::string_view json_text);

// A minisign public key: its 8-byte id and the Ed25519 key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Takes the key as the Base64 text of a public-key file (the configured form), as the file's text, or as
// the file's key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the file; "Ed": the file itself
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // covers the signature and the trusted comment
};

// Takes a signature file's text, or that text in Base64.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks that `signature` was made by `key` over `data` and that its trusted comment is the signer's.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data);

// Decodes standard Base64 (padding required, no line breaks); nothing for anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace kelvane::shell
