// The system's words for a last-error code, as failure texts carry them: "text (0x8007XXXX)", or only the
// code where the system has no text for it.
#pragma once

#include <string>

#include "platform/win32/win32.hpp"

namespace kelvane {

std::string system_error_text(win32::DWORD last_error);

}  // namespace kelvane
