// Reading a command's arguments out of the page's JSON object, with the texts the page sees when one does
// not fit. Every reader gives the value or the whole rejection text of the call.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/page_call.hpp"
#include "support/result.hpp"
#include "support/stream_quality.hpp"

namespace kelvane {

// The 32-bit float nearest to `value`, rounding as the hardware does: beyond the largest float by half a step
// or more it is infinity of the same sign (the plain conversion of such a value is undefined behaviour).
constexpr float nearest_float(double value) {
  constexpr double largest = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two, 2^128 - 2^103: from there on, infinity.
  constexpr double overflow_from = 0x1.ffffffp127;
  if (value >= overflow_from) return std::numeric_limits<float>::infinity();
  if (value <= -overflow_from) return -std::numeric_limits<float>::infinity();
  if (value > largest) return std::numeric_limits<float>::max();
  if (value < -largest) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

// Converting one JSON value to an argument type; the error is the bare message ("invalid type: ...").
template <typename T>
struct ArgumentType;

#define KELVANE_ARGUMENT_TYPE(T) \
  template <>                    \
  struct ArgumentType<T> {       \
    static Result<T> convert(const nlohmann::json& value); \
  };
KELVANE_ARGUMENT_TYPE(std::string)
KELVANE_ARGUMENT_TYPE(bool)
KELVANE_ARGUMENT_TYPE(std::uint16_t)
KELVANE_ARGUMENT_TYPE(std::uint32_t)
KELVANE_ARGUMENT_TYPE(std::uint64_t)
KELVANE_ARGUMENT_TYPE(std::int32_t)
KELVANE_ARGUMENT_TYPE(double)
KELVANE_ARGUMENT_TYPE(float)
KELVANE_ARGUMENT_TYPE(std::vector<std::string>)
KELVANE_ARGUMENT_TYPE(StreamQuality)
#undef KELVANE_ARGUMENT_TYPE

Result<StreamQuality> read_stream_quality(const nlohmann::json& value);
Result<StreamQuality> read_stream_quality_fields(const nlohmann::json& object);
Result<StreamQuality> read_stream_quality_array(const nlohmann::json& array);

// The failure when a JSON value is of the wrong kind: "invalid type: string \"x\", expected u16".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

class CommandArgs {
 public:
  explicit CommandArgs(const PageCall& call) : command_(call.name), arguments_(call.arguments) {}
  CommandArgs(std::string_view command, std::variant<nlohmann::json, RawPayload>&&) = delete;  // would dangle
  CommandArgs(std::string_view command, const std::variant<nlohmann::json, RawPayload>& arguments)
      : command_(command), arguments_(arguments) {}

  template <typename T>
  Result<T> required(std::string_view key) const {
    auto found = lookup(key, /*required=*/true);
    if (!found) return make_error(reject_text(key, found.error()));
    Result<T> converted = ArgumentType<T>::convert(**found);
    if (!converted) return make_error(reject_text(key, converted.error()));
    return converted;
  }

  template <typename T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto found = lookup(key, /*required=*/false);
    if (!found) return make_error(reject_text(key, found.error()));
    const nlohmann::json* value = *found;
    if (value == nullptr || value->is_null()) return std::optional<T>();
    Result<T> converted = ArgumentType<T>::convert(*value);
    if (!converted) return make_error(reject_text(key, converted.error()));
    return std::optional<T>(std::move(converted).value());
  }

 private:
  // The member for `key`, null for an absent optional one, or the bare failure message.
  Result<const nlohmann::json*> lookup(std::string_view key, bool required) const;
  std::string reject_text(std::string_view key, const std::string& message) const;

  std::string_view command_;
  const std::variant<nlohmann::json, RawPayload>& arguments_;
};

// Reads a command's arguments one after the other into a record; after the first failure it reads no
// further argument and keeps that failure's text.
class ArgumentReader {
 public:
  explicit ArgumentReader(const PageCall& call) : args_(call) {}

  template <typename T>
  ArgumentReader& required(std::string_view key, T& field) {
    if (!failure_) keep(args_.required<T>(key), field);
    return *this;
  }
  template <typename T>
  ArgumentReader& optional(std::string_view key, std::optional<T>& field) {
    if (!failure_) keep(args_.optional<T>(key), field);
    return *this;
  }
  // An optional truth value that counts as false when absent or null.
  ArgumentReader& optional_flag(std::string_view key, bool& field) {
    std::optional<bool> value;
    optional(key, value);
    field = value.value_or(false);
    return *this;
  }

  template <typename Record>
  Result<Record> finish(Record record) && {
    if (failure_) return make_error(std::move(*failure_));
    return record;
  }

 private:
  template <typename T, typename Field>
  void keep(Result<T> value, Field& field) {
    if (value) field = std::move(value).value();
    else failure_ = std::move(value).take_error();
  }

  CommandArgs args_;
  std::optional<std::string> failure_;
};

}  // namespace kelvane
