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

// The reply body as the page receives it: the parsed value, or {"raw": text} when the text is not JSON.
nlohmann::json reply_body_json(std::string_view text);

}  // namespace kelvane
