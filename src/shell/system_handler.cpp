/*
 * Hands a URI to the desktop's default application through GIO and reports the outcome to a
 * callback, or appends the URI to a log when two environment variables ask for that. Two helpers
 * build a file URI and the data folder's path.
 */
#include "shell/system_handler.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kelvane::shell {

namespace {

// The first variable counts even when empty; the second must name something, or launches go to the
// desktop.
const char* launch_log() {
  if (std::getenv("KELVANE_AUTOMATION") == nullptr) return nullptr;
  const char* log = std::getenv("KELVANE_TEST_OPENER_LOG");
  return log != nullptr && *log != '\0' ? log : nullptr;
}

Status record_launch(const char* log, const std::string& uri) {
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(std::string("cannot record the launch: ") + std::strerror(errno));
  const std::string line = uri + "\n";
  // One write on an append descriptor keeps the line whole; a short write is reported, not
  // continued.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!written) return make_error("cannot record the launch");
  return Status();
}

}  // namespace

void open_with_system_handler(const std::string& uri, std::function<void(Status)> done) {
  if (const char* log = launch_log()) {
    // On this path the callback runs before the function returns.
    done(record_launch(log, uri));
    return;
  }
  // The C callback carries only a pointer, so the function moves to the heap until the launch
  // finishes.
  auto* heap = new std::function<void(Status)>(std::move(done));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes ownership back, so both outcomes below free it.
        std::unique_ptr<std::function<void(Status)>> done(static_cast<std::function<void(Status)>*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*done)(Status());
          return;
        }
        std::string text = std::string("cannot open it: ") + (error != nullptr ? error->message : "unknown error");
        if (error != nullptr) g_error_free(error);
        (*done)(make_error(text));
      },
      heap);
}

std::string file_uri_for_path(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

std::string app_data_dir(const std::string& identifier) {
  return std::string(g_get_user_data_dir()) + "/" + identifier;
}

}  // namespace kelvane::shell
