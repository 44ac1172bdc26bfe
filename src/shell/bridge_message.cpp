/*
 * Turns the page's JSON text into a BridgeMessage, makes and compares the bridge key, and writes
 * the reply text. Parsing checks size, then nesting, then syntax, then shape, and returns the
 * first failure as an error. It only copies the key out; comparing it through bridge_key_matches
 * is left to the caller.
 */
#include "shell/bridge_message.hpp"

#include <sodium.h>

#include <stdexcept>

namespace kelvane::shell {

namespace {

// The deepest nesting of arrays and objects in a JSON text, strings skipped; stops counting past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // Stops at limit + 1, which is enough for the caller to refuse and spares scanning the rest.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  if (text.size() > max_bridge_message_bytes) return make_error("invalid bridge message: too large");
  if (nesting_depth(text, max_bridge_message_depth) > max_bridge_message_depth)
    return make_error("invalid bridge message: nested too deeply");
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return make_error("invalid bridge message: not JSON");
  if (!message.is_object()) return make_error("invalid bridge message: expected an object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return make_error("invalid bridge message: no command name");

  BridgeMessage out;
  out.command = cmd->get<std::string>();
  auto args = message.find("args");
  // Missing arguments become an empty object, but an explicit null stays null.
  out.arguments = args != message.end() ? std::move(*args) : nlohmann::json::object();
  // A key that is not a string is treated as absent, leaving the empty key that never matches.
  if (auto key = message.find("key"); key != message.end() && key->is_string()) out.key = key->get<std::string>();

  constexpr std::string_view prefix = "plugin:";
  std::string_view name = out.command;
  if (name.substr(0, prefix.size()) == prefix) {
    std::string_view rest = name.substr(prefix.size());
    // The first bar splits: "plugin:dialog|open" gives "dialog" and "open", while "plugin:a|b|c"
    // gives "a" and "b|c". An empty part on either side is refused.
    auto bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size())
      return make_error("invalid bridge message: malformed extension command " + out.command);
    out.extension = ExtensionCommand{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
  }
  return out;
}

std::string make_bridge_key() {
  constexpr std::size_t key_bytes = 32;
  if (sodium_init() < 0) throw std::runtime_error("the random source cannot be initialised");
  unsigned char key[key_bytes];
  randombytes_buf(key, sizeof key);
  char hex[key_bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, key, sizeof key);
  return hex;
}

bool bridge_key_matches(std::string_view expected, std::string_view given) {
  // sodium_memcmp reads the same number of bytes from both, so the lengths must be equal first.
  if (expected.empty() || given.size() != expected.size()) return false;
  return sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::string reply_envelope(bool ok, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json envelope;
  envelope[ok ? "ok" : "err"] = value;
  // Invalid UTF-8 in a value is replaced by U+FFFD; the default handler would throw instead.
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvane::shell
