// One capturable window as the page receives it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvane {

struct WindowSource {
  std::uint64_t id = 0;  // the window handle's value
  std::uint32_t pid = 0;  // 0 when the system names no owning process
  std::string title;
  std::string process_name;  // the executable's file name, or empty
  std::string thumbnail;     // Base64 of a 320 x 180 JPEG, without prefix, or empty
  bool operator==(const WindowSource&) const = default;
};

// "id", "pid", "title", "process_name", "thumbnail", in that order (snake_case, unlike the other records).
inline nlohmann::ordered_json write_json(const WindowSource& source) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = source.id;
  object["pid"] = source.pid;
  object["title"] = source.title;
  object["process_name"] = source.process_name;
  object["thumbnail"] = source.thumbnail;
  return object;
}

}  // namespace kelvane
