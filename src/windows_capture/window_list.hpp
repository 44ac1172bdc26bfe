// The top-level windows the user can stream, each with its title, executable name and a small picture.
// Built afresh on every call; nothing is kept between calls and nothing is logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win32.hpp"
#include "support/result.hpp"
#include "windows_capture/window_source.hpp"

namespace kelvane {

// What the walk learnt of a window that passed the filter, before its picture is taken.
struct WindowInfo {
  std::string title;
  win32::HWND hwnd = nullptr;
  std::uint32_t pid = 0;
  std::string process_name;
};

// Compared exactly, letter case included.
inline constexpr std::array<std::string_view, 6> EXCLUDED_WINDOW_CLASSES = {
    "Progman",
    "WorkerW",
    "Shell_TrayWnd",
    "Xaml_WindowedPopupClass",
    "Windows.UI.Core.CoreWindow",
    "Windows.Internal.Shell.TabProxyWindow",
};

// Compared with the executable's file name ignoring ASCII letter case.
inline constexpr std::array<std::string_view, 9> EXCLUDED_PROCESSES = {
    "TextInputHost.exe",        "ApplicationFrameHost.exe", "SearchHost.exe",
    "StartMenuExperienceHost.exe", "ShellExperienceHost.exe", "SystemSettings.exe",
    "LockApp.exe",              "Widgets.exe",              "WidgetService.exe",
};

inline constexpr int title_buffer_units = 512;
inline constexpr int class_name_buffer_units = 256;
inline constexpr win32::DWORD executable_path_buffer_units = 1024;
inline constexpr int largest_captured_side = 16384;
// A window of more pixels than this is listed with an empty thumbnail, and the windows of one listing are
// read in parallel only while their pictures together stay within it: a capture holds a full-size picture
// (4 bytes a pixel) and its scratch, so this bounds what a listing holds at once to about 256 MiB of pixels.
inline constexpr std::uint64_t largest_captured_pixels = std::uint64_t{8192} * 8192;
inline constexpr int thumbnail_width = 320;
inline constexpr int thumbnail_height = 180;
inline constexpr int thumbnail_jpeg_quality = 75;

inline constexpr const char* enum_windows_failed_text = "EnumWindows failed: ";

// The listed windows in the system's order, or "EnumWindows failed: {}". Blocks; runs on a blocking worker.
Result<std::vector<WindowSource>> enumerate_windows();

// The EnumWindows callback: appends the window to the std::vector<HWND> at `list` when it passes the filter.
win32::BOOL enum_windows_proc(win32::HWND window, win32::LPARAM list);

// Nothing when the window belongs to an excluded process.
std::optional<WindowInfo> window_info(win32::HWND window);

// The record of one window with its picture, or with an empty one when the picture cannot be had.
WindowSource capture_window_source(const WindowInfo& info);

// The Base64 JPEG of the bitmap selected for capture, or empty text.
std::string bitmap_thumbnail(win32::HDC memory_dc, win32::HBITMAP bitmap, int width, int height);

}  // namespace kelvane
