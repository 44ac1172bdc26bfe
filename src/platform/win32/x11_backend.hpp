// The backend of the program: the windows, pictures and monitors of the X server that DISPLAY names, and the
// processes of this machine.
#pragma once

#include "platform/win32/backend.hpp"

namespace kelvane::win32 {

// Made on first use; lives for the rest of the process.
Backend& x11_backend();

}  // namespace kelvane::win32
