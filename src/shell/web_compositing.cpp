/*
 * Works out whether the web view should composite through GL, and why. For an X display GTK has
 * opened, a throwaway EGL context is made on a separate connection just to read its renderer name;
 * that name and the environment override then settle the choice. A probe that fails at some step
 * gives no renderer, which counts as software unless the override says otherwise. GTK must have
 * opened its display first, or the question is left to the web view.
 */
#include "shell/web_compositing.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace kelvane::shell {

namespace {

// Renderer names of the CPU rasterisers: Mesa's (llvmpipe, softpipe, the classic swrast and its
// "Software Rasterizer"), Google's SwiftShader, and Windows' fallback adapter.
constexpr std::array<std::string_view, 6> software_renderer_names = {
    "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "microsoft basic render driver"};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Everything the probe made on its EGL display, released in reverse on every path.
class EglProbe {
 public:
  explicit EglProbe(EGLDisplay display) : display_(display) {}
  ~EglProbe() {
    if (display_ == EGL_NO_DISPLAY) return;
    // Unbind first: EGL puts off destroying a context or surface that is still current.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
    if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
    if (initialized_) eglTerminate(display_);
  }
  // A copy would release the same EGL handles twice.
  EglProbe(const EglProbe&) = delete;
  EglProbe& operator=(const EglProbe&) = delete;

  // Each failed step just returns, and the destructor releases whatever was made by then. Call it
  // once per probe, since a second run would overwrite the handles still to be released.
  std::optional<std::string> renderer() {
    if (display_ == EGL_NO_DISPLAY) return std::nullopt;
    EGLint major = 0, minor = 0;
    if (eglInitialize(display_, &major, &minor) != EGL_TRUE) return std::nullopt;
    initialized_ = true;
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) return std::nullopt;
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                        EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // eglChooseConfig also succeeds when nothing matches, so the count has to be checked too.
    if (eglChooseConfig(display_, config_attributes, &config, 1, &configs) != EGL_TRUE || configs < 1)
      return std::nullopt;
    // Nothing is drawn; one pixel is enough to make the context current.
    const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface_ = eglCreatePbufferSurface(display_, config, surface_attributes);
    if (surface_ == EGL_NO_SURFACE) return std::nullopt;
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, context_attributes);
    if (context_ == EGL_NO_CONTEXT) return std::nullopt;
    if (eglMakeCurrent(display_, surface_, surface_, context_) != EGL_TRUE) return std::nullopt;
    // Needs the current context. The text belongs to GL, so it is copied before the destructor
    // tears the context down.
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (name == nullptr) return std::nullopt;
    return std::string(name);
  }

 private:
  EGLDisplay display_;
  bool initialized_ = false;
  EGLSurface surface_ = EGL_NO_SURFACE;
  EGLContext context_ = EGL_NO_CONTEXT;
};

}  // namespace

// Matches anywhere in the name, ignoring case: "Mesa llvmpipe" counts because it contains
// "llvmpipe". Entries in the list must therefore be lower case.
bool is_software_renderer(std::string_view renderer) {
  const std::string name = lowered(renderer);
  return std::any_of(software_renderer_names.begin(), software_renderer_names.end(),
                     [&](std::string_view soft) { return name.find(soft) != std::string::npos; });
}

WebCompositing choose_web_compositing(const std::optional<std::string>& renderer, const char* setting) {
  // The probe's result goes into the reason even when the override decides. With "GPU" set and
  // llvmpipe probed, the answer is GPU; with "auto" set and no renderer, it is software and the
  // setting is reported as ignored. An empty setting counts as unset.
  const std::string probed = renderer ? "GL renderer: " + *renderer : "no GL context could be made";
  const std::string value = setting != nullptr ? lowered(setting) : "";
  if (value == "gpu" || value == "software")
    return {value == "gpu", std::string("set by ") + web_compositing_setting + "; " + probed};
  WebCompositing choice{renderer && !is_software_renderer(*renderer), probed};
  if (!value.empty()) choice.reason += std::string("; ") + web_compositing_setting + "=" + setting + " ignored";
  return choice;
}

std::optional<std::string> probe_gl_renderer(const char* x_display_name) {
  // A connection of its own, so that nothing the probe sets up or tears down on its EGL display is shared
  // with the EGL display the web view opens later on the window's connection.
  DisplayHandle x_display(XOpenDisplay(x_display_name));
  if (!x_display) return std::nullopt;
  // Declared after the connection, so it is destroyed first and EGL shuts down while the X
  // connection is still open.
  EglProbe probe(eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x_display.get(), nullptr));
  return probe.renderer();
}

WebCompositing decide_web_compositing() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return {true, "not an X display: left to the web view"};
  return choose_web_compositing(probe_gl_renderer(gdk_display_get_name(display)), std::getenv(web_compositing_setting));
}

std::string web_compositing_line(const WebCompositing& choice) {
  return std::string("[shell] web view compositing: ") + (choice.gpu ? "GPU" : "software, without GL") + " (" +
         choice.reason + ")";
}

}  // namespace kelvane::shell
