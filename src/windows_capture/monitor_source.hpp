// One monitor as the page receives it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvane {

struct MonitorSource {
  std::string name;  // "Monitor {n}", n counted from 1 in the system's enumeration order
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string thumbnail;  // always empty: monitors get no preview picture
  bool operator==(const MonitorSource&) const = default;
};

// "name", "x", "y", "width", "height", "thumbnail", in that order.
inline nlohmann::ordered_json write_json(const MonitorSource& monitor) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["name"] = monitor.name;
  object["x"] = monitor.x;
  object["y"] = monitor.y;
  object["width"] = monitor.width;
  object["height"] = monitor.height;
  object["thumbnail"] = monitor.thumbnail;
  return object;
}

}  // namespace kelvane
