/*
 * Turns the text an update arrives with into checked values: version strings into comparable
 * numbers, a JSON manifest into a record, and minisign files into fixed-size byte arrays. The
 * parsers answer malformed input with nothing or an error, so verify_minisign can rely on the
 * array lengths. Both minisign parsers undo an optional outer Base64 layer, split the result into
 * lines and decode the Base64 lines again. Decoding and verification first make sure that
 * libsodium has been initialised, a result kept for the life of the process.
 */
#include "shell/update_verify.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace kelvane::shell {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Empty text is refused explicitly, because all_of is true for an empty range.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> numeric_part(std::string_view text) {
  // A leading zero is refused, so "0" is a number and "01" is not.
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With value 1844674407370955161, digit 5 just fits
    // and gives UINT64_MAX, while digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The parts are views into `text`, which must outlive them. Empty parts are kept: "1..2" gives
// "1", "" and "2", and empty text gives one empty part, so callers notice stray separators.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = text.find(separator, at);
    parts.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

bool identifier_chars(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// The text's lines without their line ends; a last line without an end counts, a blank tail does not.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split(text, '\n')) {
    // This comes before blank lines are dropped from the tail, so a last line holding just a
    // carriage return counts as blank too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool sodium_ready() {
  // sodium_init returns 1 when the library was already set up, so only a negative value is a
  // failure. The static runs it once, even with several threads, and a failure is remembered.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build data is cut off first because it may itself contain a dash: in "1.2.3+a-b" the search
  // below would otherwise take "b" for a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemanticVersion version;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
      // compare_versions relies on numeric identifiers having no leading zeros, since it orders
      // them by length.
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      version.prerelease.emplace_back(part);
    }
    // Only the first dash separates, so "1.0.0-a-b" has the single pre-release identifier "a-b".
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_part(core[0]);
  auto minor = numeric_part(core[1]);
  auto patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// The first difference decides; a zero from `order` falls through to the next field. Pre-release
// identifiers are expected in the form parse_semantic_version accepts.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  auto order = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = order(a.major, b.major)) return c;
  if (int c = order(a.minor, b.minor)) return c;
  if (int c = order(a.patch, b.patch)) return c;
  // A release follows every pre-release of the same numbers.
  if (a.prerelease.empty() || b.prerelease.empty())
    return order(a.prerelease.empty() ? 1 : 0, b.prerelease.empty() ? 1 : 0);
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool x_number = all_digits(x);
    const bool y_number = all_digits(y);
    if (x_number && y_number) {
      // Without leading zeros the shorter number is the smaller one, and equal lengths sort as
      // text: "9" comes before "10". Nothing is converted, so long identifiers cannot overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (x_number != y_number) {
      return x_number ? -1 : 1;  // numeric identifiers come first
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list follows: "beta" comes before "beta.1".
  return order(a.prerelease.size(), b.prerelease.size());
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready() || text.empty()) return std::nullopt;
  // Four characters carry three bytes, and the extra three cover a partial last group. For 56
  // characters this reserves 45 bytes, and `length` later trims the text to what was decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even if it stopped at a foreign character, so
  // the end must also be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  // Walks from the last byte to the first, as the id is stored least significant byte first. The
  // test happens before the decrement, so the unsigned index covers 7 down to 0 without wrapping.
  for (std::size_t i = key_id.size(); i-- > 0;) {
    text += digits[key_id[i] >> 4];
    text += digits[key_id[i] & 0x0F];
  }
  return text;
}

Result<ReleaseManifest> parse_release_manifest(std::string_view json_text) {
  // With exceptions switched off, a syntax error gives a discarded value, which the next line
  // turns into an error.
  const nlohmann::json manifest = nlohmann::json::parse(json_text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return make_error("the release manifest is not a JSON object");
  ReleaseManifest out;
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return make_error("the release manifest names no version");
  out.version = version->get<std::string>();
  // Notes and date are optional: a value of the wrong type is treated as absent and does not fail
  // the manifest.
  if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string())
    out.notes = notes->get<std::string>();
  if (auto date = manifest.find("pub_date"); date != manifest.end() && date->is_string())
    out.pub_date = date->get<std::string>();
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(update_platform_key) ||
      !platforms->at(update_platform_key).is_object())
    return make_error(std::string("the release manifest has no download for ") + update_platform_key);
  const nlohmann::json& entry = platforms->at(update_platform_key);
  const auto url = entry.find("url");
  const auto signature = entry.find("signature");
  if (url == entry.end() || !url->is_string() || url->get<std::string>().empty())
    return make_error(std::string("the release manifest gives no download address for ") + update_platform_key);
  if (signature == entry.end() || !signature->is_string() || signature->get<std::string>().empty())
    return make_error(std::string("the release manifest gives no signature for ") + update_platform_key);
  out.url = url->get<std::string>();
  out.signature = signature->get<std::string>();
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string file(text);
  // A bare key line holds 42 bytes, which is exactly 56 Base64 characters, so a longer single line
  // must be a whole encoded file.
  if (file.find('\n') == std::string::npos && file.size() > 56) {
    // The configured form: the whole key file in Base64.
    auto decoded = decode_base64(file);
    if (!decoded) return make_error("the update key is not valid Base64");
    file = std::move(*decoded);
  }
  // The lines are views into `file`, so it must not change from here on.
  std::vector<std::string_view> lines = text_lines(file);
  if (!lines.empty() && lines[0].substr(0, untrusted_prefix.size()) == untrusted_prefix) lines.erase(lines.begin());
  if (lines.size() != 1) return make_error("the update key is not a minisign public key");
  auto raw = decode_base64(lines[0]);
  // The 42 bytes are a 2-byte algorithm mark, the 8-byte key id and the 32-byte key, hence the
  // offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return make_error("the update key is not a minisign Ed25519 public key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string file(text);
  if (file.substr(0, untrusted_prefix.size()) != untrusted_prefix) {
    auto decoded = decode_base64(file);
    if (!decoded) return make_error("the update's signature is neither a minisign signature nor Base64 of one");
    file = std::move(*decoded);
  }
  const std::vector<std::string_view> lines = text_lines(file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature, in this order.
  if (lines.size() != 4 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix ||
      lines[2].substr(0, trusted_prefix.size()) != trusted_prefix)
    return make_error("the update's signature is not a minisign signature file");
  auto raw = decode_base64(lines[1]);
  // 2 bytes of algorithm mark, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return make_error("the update's signature line is malformed");
  MinisignSignature out;
  if (raw->compare(0, 2, "ED") == 0)
    out.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0)
    return make_error("the update's signature uses an unknown algorithm");
  std::memcpy(out.key_id.data(), raw->data() + 2, 8);
  std::memcpy(out.signature.data(), raw->data() + 10, 64);
  // Kept byte for byte without its prefix, because the global signature covers exactly this text.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return make_error("the update's trusted-comment signature is malformed");
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data) {
  if (!sodium_ready()) return make_error("the signature check cannot start (libsodium failed to initialise)");
  // The id merely selects a clearer message for a wrong key; the proof is in the signature checks
  // below.
  if (signature.key_id != key.key_id)
    return make_error("the update is signed with another key (" + key_id_text(signature.key_id) + ", expected " +
                      key_id_text(key.key_id) + ")");
  int checked = -1;
  if (signature.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(),
                                          reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                          key.key.data());
  }
  if (checked != 0) return make_error("the update's signature does not match the downloaded file");
  // The first signature covers just the file. The second covers the 64 signature bytes followed by
  // the comment, which ties the version named there to this very archive.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0)
    return make_error("the update's trusted comment is not signed by the update key");
  return Status::success();
}

}  // namespace kelvane::shell
