// A window system made of a script: the windows, processes, pictures and monitors a test describes, with
// every failure the calls can meet on demand. It records what was asked of each window, so a test can see
// in which order the rules asked it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/backend.hpp"

namespace kelvane::win32 {

// Fills a top-down picture of 4-byte pixels (blue, green, red, unused).
using Painter = std::function<void(BYTE* pixels, int width, int height)>;
Painter solid_colour(BYTE red, BYTE green, BYTE blue);

struct FakeWindow {
  std::uintptr_t handle = 0;
  bool visible = true;
  // The answers of successive title reads; the last one repeats.
  std::vector<std::u16string> titles = {u"Window"};
  LONG_PTR style = WS_VISIBLE;
  LONG_PTR extended_style = 0;
  std::optional<RECT> rect = RECT{0, 0, 640, 360};  // none: GetWindowRect fails
  std::optional<bool> cloaked = false;              // none: the attribute cannot be read
  std::u16string class_name;                        // empty: GetClassNameW answers 0
  DWORD process_id = 0;
  Painter painter = solid_colour(200, 40, 40);  // none: PrintWindow fails
  // Runs on the drawing thread before the picture is drawn (a test's gate or delay).
  std::function<void()> before_drawing;
};

struct FakeProcess {
  bool opens = true;
  std::optional<std::u16string> image_path;  // none: the query fails
};

struct FakeScript {
  std::vector<FakeWindow> windows;  // in EnumWindows order
  std::map<DWORD, FakeProcess> processes;
  std::optional<DWORD> enumeration_error;  // EnumWindows fails with this last error
  std::vector<std::optional<RECT>> monitors;
  std::optional<DWORD> monitors_error;
  std::map<DWORD, std::u16string> messages;
  std::set<DrawingCall> refused;
};

class FakeBackend final : public Backend {
 public:
  // Installs itself for its life and puts the previous backend back when it ends.
  explicit FakeBackend(FakeScript script);
  ~FakeBackend() override;
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // What was asked about the window, in order: "visible", "text", "styles", "rect", "cloaked", "class",
  // "process", "draw".
  std::vector<std::string> questions(std::uintptr_t handle) const;
  // The windows whose pictures were drawn, in the order the drawing finished.
  std::vector<std::uintptr_t> drawn() const;

  DWORD top_level_windows(std::vector<HWND>& windows) override;
  bool window_visible(HWND window) override;
  DWORD window_text(HWND window, std::u16string& text) override;
  DWORD window_styles(HWND window, LONG_PTR& style, LONG_PTR& extended_style) override;
  DWORD window_rect(HWND window, RECT& rect) override;
  DWORD window_cloaked(HWND window, bool& cloaked) override;
  DWORD window_class(HWND window, std::u16string& class_name) override;
  DWORD window_process(HWND window, DWORD& process_id) override;
  DWORD open_process(DWORD process_id) override;
  DWORD process_image_path(DWORD process_id, std::u16string& path) override;
  DWORD draw_window(HWND window, BYTE* pixels, int width, int height) override;
  bool refuses(DrawingCall call) override;
  DWORD monitors(std::vector<std::optional<RECT>>& rectangles) override;
  std::optional<std::u16string> message_text(DWORD code) override;

 private:
  // The scripted window, with the question noted; nullptr for a handle the script does not hold.
  FakeWindow* ask(HWND window, const char* question);

  FakeScript script_;
  Backend* previous_;
  mutable std::mutex mutex_;
  std::map<std::uintptr_t, std::vector<std::string>> questions_;
  std::map<std::uintptr_t, std::size_t> title_reads_;
  std::vector<std::uintptr_t> drawn_;
};

}  // namespace kelvane::win32
