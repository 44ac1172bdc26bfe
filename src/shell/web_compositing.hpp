#pragma once
// How the web view composites its layers: through GL where a GPU drives the display, without GL where the
// only GL is a software rasteriser. Emulated GL composites every frame on the CPU (tens of milliseconds a
// frame for a window-sized page), far more than painting only what changed.
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::shell {

// The environment setting that overrides the probe: "gpu" or "software".
constexpr const char* web_compositing_setting = "KELVANE_WEB_COMPOSITING";

struct WebCompositing {
  bool gpu = false;
  // What the start-up line says about the choice.
  std::string reason;
};

// Whether a GL renderer string (GL_RENDERER) names a rasteriser that runs on the CPU.
bool is_software_renderer(std::string_view renderer);

// The choice from the probed renderer (none: no GL context could be made) and the override's value (null
// when unset; an unknown value is ignored and said).
WebCompositing choose_web_compositing(const std::optional<std::string>& renderer, const char* setting);

// The renderer of a GL context made on the display the window opens on; none when no context can be made.
std::optional<std::string> probe_gl_renderer(const char* x_display_name);

// The choice for the window system GTK opened: probed on an X display, left to the web view on any other.
WebCompositing decide_web_compositing();

// The start-up line: "[shell] web view compositing: ...".
std::string web_compositing_line(const WebCompositing& choice);

}  // namespace kelvane::shell
