#include "windows_capture/monitor_list.hpp"

#include <algorithm>

namespace kelvane {

using namespace win32;

namespace {

// One monitor as the system reported it, with its place in the system's enumeration.
struct EnumeratedMonitor {
  std::uint32_t system_index = 0;
  MonitorSource source;
};

struct Enumeration {
  std::uint32_t reported = 0;  // every monitor the system reported, listed or not
  std::vector<EnumeratedMonitor> monitors;
};

// "Monitor {number}" with the rectangle's place and size.
MonitorSource monitor_source(const RECT& rect, std::size_t number) {
  MonitorSource entry;
  entry.name = "Monitor " + std::to_string(number);
  entry.x = rect.left;
  entry.y = rect.top;
  entry.width = static_cast<std::uint32_t>(rect.right) - static_cast<std::uint32_t>(rect.left);
  entry.height = static_cast<std::uint32_t>(rect.bottom) - static_cast<std::uint32_t>(rect.top);
  return entry;
}

BOOL record_monitor(HMONITOR, HDC, RECT* rect, LPARAM data) {
  auto& enumeration = *reinterpret_cast<Enumeration*>(data);
  const std::uint32_t system_index = enumeration.reported++;
  if (rect == nullptr) return TRUE;
  enumeration.monitors.push_back({system_index, monitor_source(*rect, enumeration.monitors.size() + 1)});
  return TRUE;
}

// Named in enumeration order, then listed by place: left to right and, within a column, top to bottom.
std::vector<EnumeratedMonitor> monitors_by_place() {
  Enumeration enumeration;
  // Whatever the system reports is the answer, possibly nothing; the result is not looked at.
  EnumDisplayMonitors(nullptr, nullptr, &record_monitor, reinterpret_cast<LPARAM>(&enumeration));
  std::stable_sort(enumeration.monitors.begin(), enumeration.monitors.end(),
                   [](const EnumeratedMonitor& a, const EnumeratedMonitor& b) {
                     return a.source.x != b.source.x ? a.source.x < b.source.x : a.source.y < b.source.y;
                   });
  return std::move(enumeration.monitors);
}

}  // namespace

std::vector<MonitorSource> enumerate_monitors() {
  std::vector<MonitorSource> monitors;
  for (EnumeratedMonitor& entry : monitors_by_place()) monitors.push_back(std::move(entry.source));
  return monitors;
}

std::optional<std::uint32_t> monitor_system_index(std::uint32_t position) {
  std::vector<EnumeratedMonitor> monitors = monitors_by_place();
  if (position >= monitors.size()) return std::nullopt;
  return monitors[position].system_index;
}

BOOL enum_monitors_proc(HMONITOR, HDC, RECT* rect, LPARAM list) {
  auto& monitors = *reinterpret_cast<std::vector<MonitorSource>*>(list);
  if (rect != nullptr) monitors.push_back(monitor_source(*rect, monitors.size() + 1));
  return TRUE;
}

}  // namespace kelvane
