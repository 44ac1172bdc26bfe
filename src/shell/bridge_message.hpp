// The bridge's wire format. The page sends one JSON text per call, {"cmd": name, "args": value, "key": the
// bridge key}; the shell
// answers with one JSON text, {"ok": value} or {"err": value}, which the page turns into a resolved or
// rejected promise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace kelvane::shell {

// Calls larger or more deeply nested than this are refused before they are parsed.
inline constexpr std::size_t max_bridge_message_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t max_bridge_message_depth = 256;

struct ExtensionCommand {
  std::string name;     // the extension
  std::string command;  // its command
};

struct BridgeMessage {
  std::string command;  // as the page wrote it
  nlohmann::json arguments;
  // For "plugin:<extension>|<command>".
  std::optional<ExtensionCommand> extension;
  // The bridge key the call carries (empty when it carries none).
  std::string key;
};

// The call, or the text of its rejection ("invalid bridge message: ...").
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// A fresh random bridge key for this process (hexadecimal).
std::string make_bridge_key();

// Whether a call's key is the process's key, compared in constant time; an empty key never matches.
bool bridge_key_matches(std::string_view expected, std::string_view given);

std::string reply_envelope(bool ok, const nlohmann::ordered_json& value);

}  // namespace kelvane::shell
