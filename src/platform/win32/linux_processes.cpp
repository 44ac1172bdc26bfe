/*
 * Answers questions about processes from the /proc file system, where a process has a folder named
 * by its id. One call checks that the folder is there, the other reads its exe link as UTF-16
 * text, and both turn errno into a Win32-style code. Nothing stays open between calls, so a
 * process can end after the first one succeeds.
 */
#include "platform/win32/linux_processes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/win32/utf8_text.hpp"

namespace kelvane::win32 {
namespace {

std::string process_folder(DWORD process_id) { return "/proc/" + std::to_string(process_id); }

// ENOENT, which a missing process gives, takes the default case.
DWORD error_from_errno(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

DWORD linux_open_process(DWORD process_id) {
  // Linux process ids are signed ints, so a larger DWORD names no process.
  if (process_id > static_cast<DWORD>(INT_MAX)) return ERROR_INVALID_PARAMETER;
  struct stat status {};
  if (::stat(process_folder(process_id).c_str(), &status) != 0) return error_from_errno(errno);
  return ERROR_SUCCESS;
}

DWORD linux_process_image_path(DWORD process_id, std::u16string& path) {
  const std::string link = process_folder(process_id) + "/exe";
  std::vector<char> target(PATH_MAX);
  // readlink cuts a long target silently; a full buffer means it may have been cut.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return error_from_errno(errno);
    if (static_cast<std::size_t>(length) < target.size()) {
      // readlink writes no terminating zero, so the view needs the explicit length.
      path = utf16_from_utf8(std::string_view(target.data(), static_cast<std::size_t>(length)));
      return ERROR_SUCCESS;
    }
    target.resize(target.size() * 2);
  }
  return ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace kelvane::win32
