// Reading an upload reply's text as JSON: the whole text must be one JSON value with nothing but JSON white
// space around it, nested no deeper than `max_reply_json_depth`.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvane {

inline constexpr std::size_t max_reply_json_depth = 128;

// The value, with every object's keys in ascending byte order; none when the text is not such a value.
std::optional<nlohmann::json> parse_reply_json(std::string_view text);

// `text` as one JSON value by the library's own rules, refused (none) when it nests deeper than `max_depth`:
// every later walk of the value (writing it out, comparing it) is recursive and must not run off the stack.
std::optional<nlohmann::json> parse_json_within_depth(std::string_view text, std::size_t max_depth);

// The reply body as the page receives it: the parsed value, or {"raw": text} when the text is not JSON.
nlohmann::json reply_body_json(std::string_view text);

}  // namespace kelvane
