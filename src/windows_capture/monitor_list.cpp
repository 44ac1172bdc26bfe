#include "windows_capture/monitor_list.hpp"

#include <algorithm>

namespace kelvane {

using namespace win32;

std::vector<MonitorSource> enumerate_monitors() {
  std::vector<MonitorSource> monitors;
  // Whatever the system reports is the answer, possibly nothing; the result is not looked at.
  EnumDisplayMonitors(nullptr, nullptr, &enum_monitors_proc, reinterpret_cast<LPARAM>(&monitors));
  // Named in enumeration order above, listed by place here.
  std::stable_sort(monitors.begin(), monitors.end(), [](const MonitorSource& a, const MonitorSource& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  return monitors;
}

BOOL enum_monitors_proc(HMONITOR monitor, HDC dc, RECT* rect, LPARAM list) {
  auto& monitors = *reinterpret_cast<std::vector<MonitorSource>*>(list);
  if (rect == nullptr) return TRUE;
  MonitorSource entry;
  entry.name = "Monitor " + std::to_string(monitors.size() + 1);
  entry.x = rect->left;
  entry.y = rect->top;
  entry.width = static_cast<std::uint32_t>(rect->right) - static_cast<std::uint32_t>(rect->left);
  entry.height = static_cast<std::uint32_t>(rect->bottom) - static_cast<std::uint32_t>(rect->top);
  monitors.push_back(std::move(entry));
  return TRUE;
}

}  // namespace kelvane
