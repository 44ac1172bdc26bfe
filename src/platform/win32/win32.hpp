// The window-system calls the capture targets are written against, declared in the shape of their Win32
// namesakes (names, argument order, buffer and last-error conventions) so that the capture code reads the
// same whatever serves them. The calls go to the installed backend (backend.hpp): X11 in the program, a
// scripted fake in tests. No type of the window system behind them shows here.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

namespace kelvane::win32 {

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using LONG_PTR = std::intptr_t;
using LPARAM = std::intptr_t;
using HRESULT = std::int32_t;
using WCHAR = char16_t;

// Handles are opaque pointers; a window handle's value is the window system's own id for the window.
struct HWND__;
using HWND = HWND__*;
struct HDC__;
using HDC = HDC__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HMONITOR__;
using HMONITOR = HMONITOR__*;
using HGDIOBJ = void*;
using HANDLE = void*;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

using WNDENUMPROC = BOOL (*)(HWND, LPARAM);
using MONITORENUMPROC = BOOL (*)(HMONITOR, HDC, RECT*, LPARAM);

// Window styles and their indexes.
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr LONG_PTR WS_CHILD = 0x40000000;
inline constexpr LONG_PTR WS_VISIBLE = 0x10000000;
inline constexpr LONG_PTR WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr LONG_PTR WS_EX_NOREDIRECTIONBITMAP = 0x00200000;

inline constexpr DWORD DWMWA_CLOAKED = 14;
inline constexpr UINT PW_RENDERFULLCONTENT = 2;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

inline constexpr DWORD BI_RGB = 0;
inline constexpr UINT DIB_RGB_COLORS = 0;

inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// Result codes.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr DWORD FACILITY_WIN32 = 7;

// Last-error codes the backends set.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
// The window system cannot be reached: no display to connect to, or its connection broke.
inline constexpr DWORD ERROR_DISPLAY_UNAVAILABLE = 0xE001;
inline constexpr DWORD ERROR_DISPLAY_CONNECTION_LOST = 0xE002;

constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  return static_cast<HRESULT>(code) <= 0
             ? static_cast<HRESULT>(code)
             : static_cast<HRESULT>((code & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}

// Windows.
BOOL EnumWindows(WNDENUMPROC callback, LPARAM parameter);
BOOL IsWindowVisible(HWND window);
int GetWindowTextW(HWND window, WCHAR* buffer, int max_count);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
BOOL GetWindowRect(HWND window, RECT* rect);
HRESULT DwmGetWindowAttribute(HWND window, DWORD attribute, void* value, DWORD size);
int GetClassNameW(HWND window, WCHAR* buffer, int max_count);
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id);

// Processes.
HANDLE OpenProcess(DWORD access, BOOL inherit_handle, DWORD process_id);
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, WCHAR* buffer, DWORD* size);
BOOL CloseHandle(HANDLE handle);
// Whether `unit` separates the components of the paths QueryFullProcessImageNameW gives.
bool is_path_separator(WCHAR unit);

// Drawing: device contexts, bitmaps and window pictures.
HDC GetDC(HWND window);
HDC CreateCompatibleDC(HDC dc);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL PrintWindow(HWND window, HDC dc, UINT flags);
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start_scan, UINT scan_lines, void* bits, BITMAPINFO* info, UINT usage);
BOOL DeleteObject(HGDIOBJ object);
BOOL DeleteDC(HDC dc);
int ReleaseDC(HWND window, HDC dc);

// Monitors.
BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC callback, LPARAM parameter);

// Errors.
DWORD GetLastError();
void SetLastError(DWORD code);
// Writes the system's text for `message_id` (a last-error code or its HRESULT form) into `buffer` and gives
// its length in units, or 0 when there is none (or it does not fit). Inserts are never expanded.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language_id, WCHAR* buffer,
                     DWORD size, void* arguments);

}  // namespace kelvane::win32
