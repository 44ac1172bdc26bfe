// The monitors the user can stream, with a name and their rectangle on the virtual screen.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/win32/win32.hpp"
#include "windows_capture/monitor_source.hpp"

namespace kelvane {

// Named in the system's order, listed left to right and, within a column, top to bottom. Never fails: a
// system that reports nothing gives an empty list. Blocks; runs on a blocking worker.
std::vector<MonitorSource> enumerate_monitors();

// The system's own index of the monitor at `position` of the list above (the page names a monitor by its
// position in that list; the screen-capture elements count monitors in the system's order). None when the
// list has no such position.
std::optional<std::uint32_t> monitor_system_index(std::uint32_t position);

// The EnumDisplayMonitors callback: appends the monitor to the std::vector<MonitorSource> at `list`.
win32::BOOL enum_monitors_proc(win32::HMONITOR monitor, win32::HDC dc, win32::RECT* rect, win32::LPARAM list);

}  // namespace kelvane
