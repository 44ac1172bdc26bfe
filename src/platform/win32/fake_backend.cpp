/*
 * Answers the window, process, drawing and monitor questions from a script instead of a real
 * window system, and records what was asked and drawn. An instance installs itself as the current
 * backend for its lifetime. Window questions go through `ask`, which looks up the handle and notes
 * the question; the caller then answers from the entry found. One mutex guards the records, while
 * the scripted entries are read outside it and so must not be changed while calls run.
 */
#include "platform/win32/fake_backend.hpp"

namespace kelvane::win32 {

// The colours are captured by value, so the painter can outlive this call. It fills width * height
// pixels of 4 bytes in blue, green, red order: solid_colour(255, 0, 0) writes 0, 0, 255, 0.
Painter solid_colour(BYTE red, BYTE green, BYTE blue) {
  return [red, green, blue](BYTE* pixels, int width, int height) {
    for (std::size_t at = 0; at < static_cast<std::size_t>(width) * height; ++at) {
      pixels[at * 4 + 0] = blue;
      pixels[at * 4 + 1] = green;
      pixels[at * 4 + 2] = red;
      pixels[at * 4 + 3] = 0;
    }
  };
}

// Keeps the backend that was installed before, or null if there was none.
FakeBackend::FakeBackend(FakeScript script) : script_(std::move(script)), previous_(install_backend(this)) {}

// Puts the previous backend back, so nested fakes must be destroyed in the reverse order of their
// creation.
FakeBackend::~FakeBackend() { install_backend(previous_); }

// Returns a copy made under the lock, so it can be examined while other threads keep asking. A
// handle never asked about gives an empty list.
std::vector<std::string> FakeBackend::questions(std::uintptr_t handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = questions_.find(handle);
  return found == questions_.end() ? std::vector<std::string>{} : found->second;
}

std::vector<std::uintptr_t> FakeBackend::drawn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drawn_;
}

// Questions about handles missing from the script are not recorded. The lock ends with this call,
// which lets callers take the same mutex afterwards.
FakeWindow* FakeBackend::ask(HWND window, const char* question) {
  auto handle = reinterpret_cast<std::uintptr_t>(window);
  std::lock_guard<std::mutex> lock(mutex_);
  for (FakeWindow& candidate : script_.windows) {
    if (candidate.handle != handle) continue;
    questions_[handle].push_back(question);
    return &candidate;
  }
  return nullptr;
}

DWORD FakeBackend::top_level_windows(std::vector<HWND>& windows) {
  if (script_.enumeration_error) return *script_.enumeration_error;
  // Windows are appended in script order, so the script has to list the top-most first.
  for (const FakeWindow& window : script_.windows) windows.push_back(reinterpret_cast<HWND>(window.handle));
  return ERROR_SUCCESS;
}

bool FakeBackend::window_visible(HWND window) {
  FakeWindow* found = ask(window, "visible");
  return found != nullptr && found->visible;
}

DWORD FakeBackend::window_text(HWND window, std::u16string& text) {
  FakeWindow* found = ask(window, "text");
  if (found == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t& reads = title_reads_[found->handle];
  // Successive reads step through the titles and then stay on the last: with two titles, the third
  // read gives the second again. No titles give an empty text.
  text = found->titles.empty() ? u"" : found->titles[std::min(reads, found->titles.size() - 1)];
  ++reads;
  return ERROR_SUCCESS;
}

DWORD FakeBackend::window_styles(HWND window, LONG_PTR& style, LONG_PTR& extended_style) {
  FakeWindow* found = ask(window, "styles");
  if (found == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
  style = found->style;
  extended_style = found->extended_style;
  return ERROR_SUCCESS;
}

DWORD FakeBackend::window_rect(HWND window, RECT& rect) {
  FakeWindow* found = ask(window, "rect");
  if (found == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
  // A window without a scripted rectangle still exists but refuses the answer, unlike an unknown
  // handle. `rect` is left untouched.
  if (!found->rect) return ERROR_ACCESS_DENIED;
  rect = *found->rect;
  return ERROR_SUCCESS;
}

DWORD FakeBackend::window_cloaked(HWND window, bool& cloaked) {
  FakeWindow* found = ask(window, "cloaked");
  if (found == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
  if (!found->cloaked) return ERROR_ACCESS_DENIED;
  cloaked = *found->cloaked;
  return ERROR_SUCCESS;
}

DWORD FakeBackend::window_class(HWND window, std::u16string& class_name) {
  FakeWindow* found = ask(window, "class");
  if (found == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
  class_name = found->class_name;
  return ERROR_SUCCESS;
}

DWORD FakeBackend::window_process(HWND window, DWORD& process_id) {
  FakeWindow* found = ask(window, "process");
  if (found == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
  process_id = found->process_id;
  return ERROR_SUCCESS;
}

DWORD FakeBackend::open_process(DWORD process_id) {
  auto found = script_.processes.find(process_id);
  if (found == script_.processes.end()) return ERROR_INVALID_PARAMETER;
  // An unknown process and one that refuses to open give different errors, so both cases can be
  // scripted.
  return found->second.opens ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD FakeBackend::process_image_path(DWORD process_id, std::u16string& path) {
  auto found = script_.processes.find(process_id);
  if (found == script_.processes.end()) return ERROR_INVALID_PARAMETER;
  // Independent of `opens`: a process may open and still refuse its path.
  if (!found->second.image_path) return ERROR_ACCESS_DENIED;
  path = *found->second.image_path;
  return ERROR_SUCCESS;
}

DWORD FakeBackend::draw_window(HWND window, BYTE* pixels, int width, int height) {
  FakeWindow* found = ask(window, "draw");
  if (found == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
  // Runs without the mutex held, so the hook may itself call the backend. It also runs when there
  // is no painter and the drawing is then refused.
  if (found->before_drawing) found->before_drawing();
  if (!found->painter) return ERROR_ACCESS_DENIED;
  found->painter(pixels, width, height);
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded after the painter has finished, so refused drawings do not appear; a window drawn
  // twice appears twice.
  drawn_.push_back(found->handle);
  return ERROR_SUCCESS;
}

bool FakeBackend::refuses(DrawingCall call) { return script_.refused.count(call) != 0; }

DWORD FakeBackend::monitors(std::vector<std::optional<RECT>>& rectangles) {
  if (script_.monitors_error) return *script_.monitors_error;
  // Replaces the caller's list and keeps empty entries, which stand for monitors without a
  // rectangle.
  rectangles = script_.monitors;
  return ERROR_SUCCESS;
}

std::optional<std::u16string> FakeBackend::message_text(DWORD code) {
  auto found = script_.messages.find(code);
  // A code without a scripted text gives nothing, which differs from an empty text.
  if (found == script_.messages.end()) return std::nullopt;
  return found->second;
}

}  // namespace kelvane::win32
