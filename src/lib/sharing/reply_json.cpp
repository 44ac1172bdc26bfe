#include "sharing/reply_json.hpp"

#include <cmath>
#include <string>

namespace kelvane {

namespace {

using Json = nlohmann::json;

// Builds the value like the library's own reader and refuses what the reply rule refuses on top: nesting
// past the limit, and numbers too large for a double (which would come back as null).
class LimitedReader {
 public:
  LimitedReader(Json& root, std::size_t max_depth, bool finite_numbers_only)
      : builder_(root, /*allow_exceptions=*/false), max_depth_(max_depth), finite_only_(finite_numbers_only) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    if (finite_only_ && !std::isfinite(value)) return false;
    return builder_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return builder_.string(value); }
  bool binary(Json::binary_t& value) { return builder_.binary(value); }
  bool start_object(std::size_t length) { return enter() && builder_.start_object(length); }
  bool key(Json::string_t& value) { return builder_.key(value); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t length) { return enter() && builder_.start_array(length); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  bool enter() { return ++depth_ <= max_depth_; }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::size_t max_depth_;
  bool finite_only_;
  std::size_t depth_ = 0;
};

std::optional<Json> parse_limited(std::string_view text, std::size_t max_depth, bool finite_numbers_only) {
  Json root;
  LimitedReader reader(root, max_depth, finite_numbers_only);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
  } catch (const Json::exception&) {
    parsed = false;
  }
  if (!parsed) return std::nullopt;
  return root;
}

}  // namespace

std::optional<Json> parse_reply_json(std::string_view text) {
  // The library's reader would pass over a leading byte-order mark; here it is not white space.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  return parse_limited(text, max_reply_json_depth, /*finite_numbers_only=*/true);
}

std::optional<Json> parse_json_within_depth(std::string_view text, std::size_t max_depth) {
  return parse_limited(text, max_depth, /*finite_numbers_only=*/false);
}

Json reply_body_json(std::string_view text) {
  if (auto value = parse_reply_json(text)) return std::move(*value);
  Json raw = Json::object();
  raw["raw"] = std::string(text);
  return raw;
}

}  // namespace kelvane
