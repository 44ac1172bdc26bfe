// The processes of this machine as the window calls see them: whether one exists, and its executable.
#pragma once

#include <string>

#include "platform/win32/win32.hpp"

namespace kelvane::win32 {

DWORD linux_open_process(DWORD process_id);
// The executable's full path as the kernel reports it (a deleted file keeps its " (deleted)" mark).
DWORD linux_process_image_path(DWORD process_id, std::u16string& path);

}  // namespace kelvane::win32
