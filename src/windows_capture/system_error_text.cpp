/*
 * Builds an error text by asking Windows for its message with ever larger buffers, trimming the
 * trailing line break and blanks, and appending the code in hex.
 */
#include "windows_capture/system_error_text.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "windows_capture/wide_text.hpp"

namespace kelvane {
namespace {

constexpr win32::DWORD first_message_buffer_units = 512;
constexpr win32::DWORD largest_message_buffer_units = 65536;

bool is_trailing_space(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n'; }

}  // namespace

std::string system_error_text(win32::DWORD last_error) {
  using namespace win32;
  // Error 5 becomes 0x80070005, the form used for both the lookup and the printed code.
  const HRESULT code = HRESULT_FROM_WIN32(last_error);
  std::u16string message;
  for (DWORD units = first_message_buffer_units; units <= largest_message_buffer_units; units *= 2) {
    std::vector<WCHAR> buffer(units, u'\0');
    // Inserts are ignored because no arguments are passed to fill them.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, buffer.data(), units, nullptr);
    if (length > 0) {
      message.assign(buffer.data(), std::min(length, units));
      break;
    }
    // Only a short buffer is worth another try; other failures leave the message empty.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
  }
  while (!message.empty() && is_trailing_space(message.back())) message.pop_back();

  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  if (message.empty()) return hex;
  return utf8_from_utf16(message) + " (" + hex + ")";
}

}  // namespace kelvane
