/*
 * Answers the page's window commands by looking up the GTK window named by the call's label and
 * running the command's handler on it. GTK measures in logical pixels, so sizes and positions are
 * multiplied by the scale factor on the way out, and a physical size is divided by it on the way
 * in. A resize leaves the size it asked for on the window itself, where centring picks it up. The
 * shell must be attached before a command runs.
 */
#include "shell/window_extension.hpp"

#include <gtk/gtk.h>

#include <cmath>

#include "shell/command_table.hpp"

namespace kelvane::shell {

namespace {

nlohmann::ordered_json size_json(int width, int height) {
  nlohmann::ordered_json out;
  out["width"] = width;
  out["height"] = height;
  return out;
}

nlohmann::ordered_json position_json(int x, int y) {
  nlohmann::ordered_json out;
  out["x"] = x;
  out["y"] = y;
  return out;
}

// A window has a GdkWindow only once it is realized. From then on the extents include the window
// manager's decorations; before that, GTK's own position and size stand in.
GdkRectangle frame_of(GtkWindow* window) {
  GdkRectangle frame{0, 0, 0, 0};
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
  }
  return frame;
}

// The inner size last asked of a window, until the window has it. Under a window manager a resize is only a
// request, granted a moment later: a centring asked for right after it (as the page does when it widens the
// window) would otherwise centre the old size, and the grown window would run past the screen's edge.
struct AskedSize {
  // Zero means nothing is pending; set_size refuses sizes below 1, so a real request cannot be
  // mistaken for it.
  int width = 0;
  int height = 0;
};
constexpr const char* asked_size_key = "kelvane-asked-size";

void note_asked_size(GtkWindow* window, int width, int height) {
  auto* asked = static_cast<AskedSize*>(g_object_get_data(G_OBJECT(window), asked_size_key));
  if (asked == nullptr) {
    // Made on the first request and owned by the window, which deletes it when its data is
    // cleared. The handler is connected in the same branch, so repeated requests do not stack up
    // handlers.
    asked = new AskedSize();
    g_object_set_data_full(G_OBJECT(window), asked_size_key, asked, [](gpointer data) { delete static_cast<AskedSize*>(data); });
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure* event, gpointer) -> gboolean {
                       auto* pending = static_cast<AskedSize*>(g_object_get_data(G_OBJECT(widget), asked_size_key));
                       // Only the exact size asked for clears the request. An event with another
                       // size, such as one for a move that comes before the grant, leaves it
                       // pending.
                       if (pending != nullptr && pending->width == event->width && pending->height == event->height)
                         *pending = AskedSize();
                       // FALSE lets GTK's own handling of the event go on; TRUE would stop it
                       // there.
                       return FALSE;
                     }),
                     nullptr);
  }
  asked->width = width;
  asked->height = height;
}

// The frame as it will be once the size last asked for is granted.
GdkRectangle coming_frame_of(GtkWindow* window, GdkRectangle frame) {
  const auto* asked = static_cast<const AskedSize*>(g_object_get_data(G_OBJECT(window), asked_size_key));
  if (asked == nullptr || asked->width == 0) return frame;
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  // Adds the difference instead of replacing the size, so decorations stay counted. A frame of
  // 816x639 around an inner 800x600, with 1200x600 asked for, becomes 1216x639. If the window
  // already has the asked size, the difference is zero.
  frame.width += asked->width - width;
  frame.height += asked->height - height;
  return frame;
}

GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // An unrealized window is not on a monitor yet, so the primary one is used; that can be null,
  // which callers check.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) return gdk_display_get_monitor_at_window(display, gdk);
  return gdk_display_get_primary_monitor(display);
}

class WindowExtension : public TableExtension {
 public:
  WindowExtension() : TableExtension("window") {
    on("scale_factor", [](GtkWindow* w, ExtensionCall& call) {
      call.reply.resolve(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
    });
    on("inner_size", [](GtkWindow* w, ExtensionCall& call) {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      call.reply.resolve(size_json(width * scale, height * scale));
    });
    on("outer_size", [](GtkWindow* w, ExtensionCall& call) {
      const GdkRectangle frame = frame_of(w);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      call.reply.resolve(size_json(frame.width * scale, frame.height * scale));
    });
    on("outer_position", [](GtkWindow* w, ExtensionCall& call) {
      const GdkRectangle frame = frame_of(w);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      call.reply.resolve(position_json(frame.x * scale, frame.y * scale));
    });
    // gboolean is an int; the comparison makes the answer a JSON true or false, not a number.
    on("is_maximized", [](GtkWindow* w, ExtensionCall& call) { call.reply.resolve(gtk_window_is_maximized(w) != FALSE); });
    on("current_monitor", [](GtkWindow* w, ExtensionCall& call) {
      GdkMonitor* monitor = monitor_of(w);
      if (monitor == nullptr) return call.reply.resolve(nullptr);
      // The monitor's own scale, not the window's, since the values below describe the monitor.
      const int scale = gdk_monitor_get_scale_factor(monitor);
      GdkRectangle geometry{}, work{};
      gdk_monitor_get_geometry(monitor, &geometry);
      gdk_monitor_get_workarea(monitor, &work);
      nlohmann::ordered_json out;
      const char* model = gdk_monitor_get_model(monitor);
      out["name"] = model != nullptr ? nlohmann::ordered_json(model) : nlohmann::ordered_json();
      out["scaleFactor"] = static_cast<double>(scale);
      out["size"] = size_json(geometry.width * scale, geometry.height * scale);
      out["position"] = position_json(geometry.x * scale, geometry.y * scale);
      nlohmann::ordered_json area;
      area["position"] = position_json(work.x * scale, work.y * scale);
      area["size"] = size_json(work.width * scale, work.height * scale);
      out["workArea"] = std::move(area);
      call.reply.resolve(std::move(out));
    });
    on("center", [](GtkWindow* w, ExtensionCall& call) {
      GdkMonitor* monitor = monitor_of(w);
      if (monitor != nullptr) {
        GdkRectangle work{};
        gdk_monitor_get_workarea(monitor, &work);
        const GdkRectangle frame = coming_frame_of(w, frame_of(w));
        // The work area's origin has to be added, as it need not be zero. With a work area of
        // 1920x1053 at (0, 27) and a frame of 1216x639, the window goes to (352, 234).
        gtk_window_move(w, work.x + (work.width - frame.width) / 2, work.y + (work.height - frame.height) / 2);
      }
      call.reply.resolve(nullptr);
    });
    on("set_size", [](GtkWindow* w, ExtensionCall& call) {
      const nlohmann::json* value = call.arguments.contains("value") ? &call.arguments["value"] : nullptr;
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
      double width = 0, height = 0, divisor = 1;
      // Fills width and height only when both are numbers, so a failed "Logical" leaves nothing
      // behind for "Physical". If both kinds are given, "Logical" wins.
      auto read = [&](const char* kind) {
        if (value == nullptr || !value->is_object() || !value->contains(kind)) return false;
        const auto& size = (*value)[kind];
        if (!size.is_object() || !size.contains("width") || !size.contains("height") || !size["width"].is_number() ||
            !size["height"].is_number())
          return false;
        width = size["width"].get<double>();
        height = size["height"].get<double>();
        return true;
      };
      if (!read("Logical")) {
        if (!read("Physical")) return call.reply.reject(missing_argument_text("window", "set_size", "value"));
        // A physical 2400x1200 at scale 2 is asked of GTK as 1200x600.
        divisor = scale;
      }
      const double w_logical = std::round(width / divisor), h_logical = std::round(height / divisor);
      // Written as a negated test so that NaN is refused as well. It runs after rounding, so 0.4
      // becomes 0 and is refused, and it keeps the casts to int below within range.
      if (!(w_logical >= 1 && h_logical >= 1 && w_logical <= 65535 && h_logical <= 65535))
        return call.reply.reject("invalid window size");
      gtk_window_resize(w, static_cast<int>(w_logical), static_cast<int>(h_logical));
      note_asked_size(w, static_cast<int>(w_logical), static_cast<int>(h_logical));
      call.reply.resolve(nullptr);
    });
    on("destroy", [](GtkWindow* w, ExtensionCall& call) {
      call.reply.resolve(nullptr);
      // After the answer has gone out.
      g_idle_add_full(G_PRIORITY_LOW, [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        return G_SOURCE_REMOVE;
      }, w, nullptr);
    });
  }
  void attach(Shell& shell) override { shell_ = &shell; }

 private:
  // Wraps a handler with the checks they share: a missing label or an unknown window is rejected
  // before the handler runs. The window is looked up on each call, not at registration, which is
  // why the constructor can register commands while shell_ is still null.
  void on(const std::string& name, std::function<void(GtkWindow*, ExtensionCall&)> work) {
    command(name, [this, name, work = std::move(work)](ExtensionCall& call) {
      auto label = text_argument(call.arguments, "label");
      if (!label) return call.reply.reject(missing_argument_text("window", name, "label"));
      GtkWindow* window = shell_->window(*label);
      if (window == nullptr) return call.reply.reject("window not found: " + *label);
      work(window, call);
    });
  }

  Shell* shell_ = nullptr;
};

}  // namespace

std::unique_ptr<Extension> make_window_extension() { return std::make_unique<WindowExtension>(); }

}  // namespace kelvane::shell
