/*
 * Converts the JSON arguments of a page call into the C++ types the commands take, or into an
 * error text saying what was found and what was expected. CommandArgs::lookup finds the member for
 * a key, an ArgumentType specialisation converts it, and reject_text wraps a conversion message
 * with the key and command name. Integers and floats share one template each, while StreamQuality
 * is read from an object or a positional array, both built on the scalar converters. Conversion
 * failures are returned as Results, and the first one found ends the reading.
 */
#include "commands/args.hpp"

#include <limits>

#include "support/debug_form.hpp"

namespace kelvane {

using nlohmann::json;

namespace {

// How the messages describe a JSON value that was not what the reader wanted.
std::string describe(const json& value) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, so both kinds
  // need a case. What reaches the default is binary or discarded data.
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + plain_decimal_with_point(value.get<double>()) + "`";
    case json::value_t::string: return "string " + string_literal(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "bytes";
  }
}

// For a value of the right kind but out of range; invalid_type is for the wrong kind altogether.
std::string invalid_value(const json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// Range-checks before narrowing, so nothing wraps. For u16, 70000 exceeds 65535 and gives "invalid
// value: integer `70000`, expected u16". A float such as 3.0 is refused as a wrong type even
// though it is whole.
template <typename T>
Result<T> convert_integer(const json& value, std::string_view name) {
  // Has to come before the signed test: is_number_integer is also true for unsigned values, and
  // reading a large one as int64 would turn it negative.
  if (value.is_number_unsigned()) {
    std::uint64_t v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return make_error(invalid_value(value, name));
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    std::int64_t v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Negatives go first, because the cast to uint64 in the next check would make -1 a huge
      // number. A non-negative value stored as signed, possible in JSON built in code, still
      // passes.
      if (v < 0) return make_error(invalid_value(value, name));
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return make_error(invalid_value(value, name));
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return make_error(invalid_value(value, name));
    }
    return static_cast<T>(v);
  }
  return make_error(invalid_type(value, name));
}

// Integers are accepted too, so 30 and 30.0 both convert; a large integer is rounded to the
// nearest value T can hold or a neighbour of it.
template <typename T>
Result<T> convert_float(const json& value, std::string_view name) {
  if (value.is_number_unsigned()) return static_cast<T>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<T>(value.get<std::int64_t>());
  if (value.is_number_float()) {
    // Narrowing to float goes through nearest_float instead of a plain cast; a double needs no
    // narrowing.
    if constexpr (std::is_same_v<T, float>) return nearest_float(value.get<double>());
    else return static_cast<T>(value.get<double>());
  }
  return make_error(invalid_type(value, name));
}

}  // namespace

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Result<std::string> ArgumentType<std::string>::convert(const json& value) {
  if (!value.is_string()) return make_error(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> ArgumentType<bool>::convert(const json& value) {
  if (!value.is_boolean()) return make_error(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint16_t> ArgumentType<std::uint16_t>::convert(const json& value) {
  return convert_integer<std::uint16_t>(value, "u16");
}
Result<std::uint32_t> ArgumentType<std::uint32_t>::convert(const json& value) {
  return convert_integer<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> ArgumentType<std::uint64_t>::convert(const json& value) {
  return convert_integer<std::uint64_t>(value, "u64");
}
Result<std::int32_t> ArgumentType<std::int32_t>::convert(const json& value) {
  return convert_integer<std::int32_t>(value, "i32");
}
Result<double> ArgumentType<double>::convert(const json& value) { return convert_float<double>(value, "f64"); }
Result<float> ArgumentType<float>::convert(const json& value) { return convert_float<float>(value, "f32"); }

// All or nothing: the first element that is not a string fails the whole list, and the message
// describes that element, not its position. An empty array gives an empty vector.
Result<std::vector<std::string>> ArgumentType<std::vector<std::string>>::convert(const json& value) {
  if (!value.is_array()) return make_error(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_string()) return make_error(invalid_type(element, "a string"));
    out.push_back(element.get<std::string>());
  }
  return out;
}

Result<StreamQuality> ArgumentType<StreamQuality>::convert(const json& value) { return read_stream_quality(value); }

Result<StreamQuality> read_stream_quality(const json& value) {
  if (value.is_object()) return read_stream_quality_fields(value);
  if (value.is_array()) return read_stream_quality_array(value);
  return make_error(invalid_type(value, "struct StreamQuality"));
}

// Unknown keys are skipped. Conversion errors win over missing fields: {"width": "x"} reports the
// wrong type of width, not the absent height. A field given as null is also a type error, not a
// missing one.
Result<StreamQuality> read_stream_quality_fields(const json& object) {
  std::optional<std::int32_t> width, height, fps;
  std::optional<std::uint32_t> bitrate;
  // The object keeps its members in ascending byte order of their names, which is the order they are visited.
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Names sort as bitrateKbps, fps, height, width, so when both bitrateKbps and width are bad,
    // the bitrate is the one reported.
    const std::string& key = it.key();
    if (key == "width" || key == "height" || key == "fps") {
      auto v = ArgumentType<std::int32_t>::convert(it.value());
      if (!v) return make_error(v.error());
      (key == "width" ? width : key == "height" ? height : fps) = *v;
    } else if (key == "bitrateKbps") {
      auto v = ArgumentType<std::uint32_t>::convert(it.value());
      if (!v) return make_error(v.error());
      bitrate = *v;
    }
  }
  // Reached only when the fields present have converted; with several absent, the first in this
  // order is named.
  if (!width) return make_error("missing field `width`");
  if (!height) return make_error("missing field `height`");
  if (!fps) return make_error("missing field `fps`");
  if (!bitrate) return make_error("missing field `bitrateKbps`");
  return StreamQuality{*width, *height, *fps, *bitrate};
}

// Elements are taken by position: width, height, fps, bitrate. Each is converted before the next
// one's presence is checked, so ["x"] reports a wrong type, not a short array.
Result<StreamQuality> read_stream_quality_array(const json& array) {
  constexpr std::string_view expected = "struct StreamQuality with 4 elements";
  const std::size_t length = array.size();
  StreamQuality quality;
  std::int32_t* signed_fields[] = {&quality.width, &quality.height, &quality.fps};
  for (std::size_t i = 0; i < 3; ++i) {
    // The index equals the number of elements read so far: for [1920, 1080] the loop stops at i =
    // 2 and reports "invalid length 2".
    if (i >= length) return make_error(invalid_length(i, expected));
    auto v = ArgumentType<std::int32_t>::convert(array[i]);
    if (!v) return make_error(v.error());
    *signed_fields[i] = *v;
  }
  if (length < 4) return make_error(invalid_length(3, expected));
  auto bitrate = ArgumentType<std::uint32_t>::convert(array[3]);
  if (!bitrate) return make_error(bitrate.error());
  quality.bitrate_kbps = *bitrate;
  // Surplus elements are reported only once the first four are valid; five elements give "invalid
  // length 5, expected fewer elements in array".
  if (length > 4) return make_error(invalid_length(length, "fewer elements in array"));
  return quality;
}

// The result points into the stored arguments, not to a copy, so it must not outlive them. A null
// pointer means an optional key was absent; a key present with JSON null gives a non-null pointer
// to that null, so callers can tell the two apart. A raw byte payload fails even for an optional
// key.
Result<const json*> CommandArgs::lookup(std::string_view key, bool required) const {
  if (std::holds_alternative<RawPayload>(arguments_)) {
    return make_error("command " + std::string(command_) + " expected a value for key " + std::string(key) +
                      " but the IPC call used a bytes payload");
  }
  const json& object = std::get<json>(arguments_);
  const json* member = nullptr;
  // Arguments that are not an object count as having no members, so a required key is reported
  // missing and an optional one is absent.
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) member = &*it;
  }
  if (member == nullptr && required)
    return make_error("command " + std::string(command_) + " missing required key " + std::string(key));
  return member;
}

std::string CommandArgs::reject_text(std::string_view key, const std::string& message) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + message;
}

}  // namespace kelvane
