/*
 * Opens the application's GTK windows, each holding a WebKit view, and connects their pages to
 * native code. The builder collects extensions, a setup hook and a call handler; running it opens
 * the shell and then blocks in the GTK main loop. A page's message is parsed, checked against the
 * bridge key, the origin and, for extension calls, the permission table, then passed to an
 * extension or to the handler. Answers and events travel back through the main context, because
 * work may finish on other threads while GTK and WebKit belong to the main one.
 */
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "shell/asset_response.hpp"
#include "shell/asset_server.hpp"
#include "shell/bridge_message.hpp"
#include "shell/extensions.hpp"
#include "shell/media_permission.hpp"
#include "shell/page_bridge_script.hpp"
#include "shell/system_handler.hpp"
#include "shell/test_trust.hpp"
#include "shell/web_compositing.hpp"
#include "support/service_settings.hpp"

namespace kelvane::shell {

namespace {

constexpr const char* bridge_handler_name = "kelvane";
constexpr const char* window_focus_changed_event = "window-focus-changed";
constexpr const char* window_close_requested_event = "window-close-requested";
constexpr guint close_listener_wait_ms = 2000;

std::string join_sources(const std::vector<std::string>& sources) {
  std::string out;
  for (const auto& s : sources) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

// Directives come out in the map's sorted order. With default-src 'self', script-src 'self' and
// one hash 'sha256-x' the result is "default-src 'self'; script-src 'self' 'sha256-x'". The hashes
// are dropped when the policy has no script-src entry.
std::string content_security_policy_header(const std::map<std::string, std::string>& policy,
                                           const std::vector<std::string>& script_hashes) {
  std::string header;
  for (const auto& [directive, sources] : policy) {
    std::string value = sources;
    if (directive == "script-src" && !script_hashes.empty()) value += " " + join_sources(script_hashes);
    if (!header.empty()) header += "; ";
    header += directive + " " + value;
  }
  return header;
}

// GtkShell keeps a reference to the extensions vector, so this state must stay alive and in place
// for as long as the shell runs.
struct Builder::State {
  std::vector<std::unique_ptr<Extension>> extensions;
  SetupHook setup;
  InvokeHandler handler;
};

namespace {

// Must be owned by a shared_ptr: events and replies hold a weak pointer to notice that the shell
// is gone, and page calls take a shared one. The signal handlers receive a plain pointer instead.
class GtkShell : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(AppContext context, std::vector<std::unique_ptr<Extension>>& extensions, InvokeHandler handler)
      : context_(std::move(context)),
        extensions_(extensions),
        builtins_(make_builtin_extensions()),
        handler_(std::move(handler)),
        bridge_key_(make_bridge_key()) {}

  ~GtkShell() override {
    if (web_context_ != nullptr) g_object_unref(web_context_);
  }

  const AppContext& context() const override { return context_; }

  Result<std::filesystem::path> resource_dir() const override { return executable_dir(); }

  // An event "window-focus-changed" with payload true becomes a call
  // dispatch("window-focus-changed", true), skipped by the page if its bridge object is missing.
  // Dumping both parts as JSON quotes them for the script, and invalid UTF-8 in the payload is
  // replaced instead of throwing.
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::string script = "window.__KELVANE__ && window.__KELVANE__.dispatch(" + nlohmann::json(event).dump() + ", " +
                         payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
    std::weak_ptr<GtkShell> weak = weak_from_this();
    run_on_main([weak, script = std::move(script)] {
      auto self = weak.lock();
      // Checked when the work runs, not when it is posted: events before the windows are open or
      // after the loop has ended are dropped.
      if (!self || !self->running_) return;
      for (const auto& [label, view] : self->views_)
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void run_on_main(std::function<void()> work) override {
    // The callback takes a plain pointer, so the function moves to the heap; the destroy notifier
    // deletes it after its single run. On a thread that already owns the main context the work
    // runs at once, inside this call; while the main loop owns the context, calls from other
    // threads are queued for it.
    auto* heap = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void exit() override {
    // Posted to the main context so that the quit reaches the main loop when another thread asks
    // for it.
    run_on_main([] { gtk_main_quit(); });
  }

  // Null for an unknown label and for a window already closed, since the destroy handler removes
  // its entry. The map has no lock, so call this on the main thread.
  GtkWindow* window(const std::string& label) override {
    auto found = windows_.find(label);
    return found != windows_.end() ? found->second : nullptr;
  }

  // The order matters: extensions are attached before their page scripts are collected, the
  // schemes are registered before a page loads from them, and the asset server exists before its
  // origin enters the policy and its address enters the windows' scripts.
  Status open(const SetupHook& setup) {
    for (auto& extension : builtins_) extension->attach(*this);
    for (auto& extension : extensions_) extension->attach(*this);

    web_context_ = webkit_web_context_new();
    // One local application, not a browser: resources no page shows any more (every preview picture the live
    // dashboard has replaced, fifteen a second) are let go at once instead of filling a browser's cache of
    // them, which on a machine with much memory holds hundreds of megabytes.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const bool automation = std::getenv("KELVANE_AUTOMATION") != nullptr;
    if (automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    webkit_web_context_register_uri_scheme(web_context_, app_scheme, on_app_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Marked secure, the scheme's pages count as a secure context; marked CORS-enabled, requests
    // to it from another origin are possible under CORS rules. The asset scheme gets the same
    // below, as the page fetches its assets across schemes.
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
    webkit_web_context_register_uri_scheme(
        web_context_, asset_scheme, [](WebKitURISchemeRequest* request, gpointer) { answer_asset_request(request); },
        nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme);
    if (const auto& ca = service_settings().test_ca_file) trust_test_service(web_context_, *ca);
    asset_server_ = std::make_unique<AssetServer>();
    // The media origin goes into the policy of every page beside the asset scheme.
    policy_ = context_.config.content_security_policy;
    // Only directives the policy already has are extended. Adding a new img-src would end its
    // fallback to default-src and so shut out sources that were allowed before.
    if (!asset_server_->origin().empty())
      for (const char* directive : {"img-src", "media-src"})
        if (auto found = policy_.find(directive); found != policy_.end()) found->second += " " + asset_server_->origin();

    decide_compositing();
    for (const WindowConfig& window : context_.config.windows) create_window(window, automation);
    // This replaces GTK's own event handler, so on_gdk_event has to pass the events on itself.
    if (gpu_compositing_) gdk_event_handler_set(on_gdk_event, this, nullptr);
    // Set before the hook, so that events the hook emits are not dropped by the check in emit().
    running_ = true;

    // The hook runs before the event loop delivers anything, so no page call can arrive before it returns.
    if (setup) setup(*this);
    return Status();
  }

  // Returns once exit() or the destruction of a window quits the loop. Clearing the flag makes
  // emit() drop whatever arrives later.
  void run_loop() {
    gtk_main();
    running_ = false;
  }

 private:
  // With GPU compositing, the web view leaves an X exposure unpainted (part of the window moved off the screen
  // and back, or uncovered, where no compositing manager keeps the window's picture): the window's background
  // shows there until the page draws its next frame, which a still page never does. Every exposure of a window
  // therefore asks its page for a frame at once: a one-pixel outline of the root, invisible, put on and taken
  // off over two animation frames.
  static void on_gdk_event(GdkEvent* event, gpointer data) {
    // The redraw is only queued here. The event then goes on to GTK, without which no widget would
    // receive input or paint.
    if (event->type == GDK_EXPOSE) static_cast<GtkShell*>(data)->redraw_after_exposure(event->expose.window);
    gtk_main_do_event(event);
  }

  void redraw_after_exposure(GdkWindow* exposed) {
    if (exposed == nullptr) return;
    // The exposed window may be a child inside ours, so the comparison is made on its toplevel. An
    // exposure of a window not in the map, such as a menu, ends the loop without a request.
    GdkWindow* toplevel = gdk_window_get_toplevel(exposed);
    for (const auto& [label, window] : windows_) {
      if (gtk_widget_get_window(GTK_WIDGET(window)) != toplevel) continue;
      const auto view = views_.find(label);
      // One request per burst of exposures: a move sends several.
      if (view == views_.end() || !redraws_pending_.insert(view->second).second) return;
      // Idle priority lets the events already waiting go first, so a burst collapses into one
      // script. If ten exposures arrive together, the first inserts the view into the set and the
      // other nine find it there and return.
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            auto* request = static_cast<RedrawRequest*>(data);
            // Cleared before the script runs, so an exposure that comes after this point queues a
            // new request and is not lost.
            request->shell->redraws_pending_.erase(request->view);
            webkit_web_view_evaluate_javascript(request->view, page_redraw_script, -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
            return G_SOURCE_REMOVE;
          },
          new RedrawRequest{this, WEBKIT_WEB_VIEW(g_object_ref(view->second))}, [](gpointer data) {
            auto* request = static_cast<RedrawRequest*>(data);
            g_object_unref(request->view);
            delete request;
          });
      return;
    }
  }

  // Owns a reference to the view, released by the idle source's destroy notifier, so the view
  // object survives until the request has run. The shell pointer is borrowed.
  struct RedrawRequest {
    GtkShell* shell;
    WebKitWebView* view;
  };
  static constexpr const char* page_redraw_script =
      "requestAnimationFrame(() => { const root = document.documentElement; "
      "root.style.setProperty('outline', '1px solid rgba(0, 0, 0, 0.01)'); "
      "requestAnimationFrame(() => root.style.removeProperty('outline')); });";

  // Decided once, before any view exists: the probe's own GL context is gone before the web view makes one.
  void decide_compositing() {
    // The choice serves twice: it sets the acceleration policy of the views and decides whether
    // exposures are watched at all.
    const WebCompositing choice = decide_web_compositing();
    gpu_compositing_ = choice.gpu;
    std::fprintf(stderr, "%s\n", web_compositing_line(choice).c_str());
  }

  // Scripts, message handler, signals and the start page's entry are all in place before the load
  // at the end, because loading already triggers policy decisions and injects the scripts.
  void create_window(const WindowConfig& config, bool automation) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    windows_[config.label] = GTK_WINDOW(window);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    gtk_widget_set_name(window, config.label.c_str());
    set_icon(GTK_WINDOW(window));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Added first, since scripts for the same moment run in the order they were added: the asset
    // base and the extensions' scripts then find the bridge set up.
    add_script(content, page_bridge_script_with_key(bridge_key_).c_str());
    if (!asset_server_->base().empty()) {
      // Only the application's own page learns where its media are served.
      const std::string script = "if (location.protocol + '//' + location.host === " + nlohmann::json(app_origin).dump() +
                                 ") Object.defineProperty(window, '__KELVANE_ASSET_BASE__', { value: " +
                                 nlohmann::json(asset_server_->base()).dump() + " });";
      add_script(content, script.c_str());
    }
    for (auto* list : {&builtins_, &extensions_})
      for (auto& extension : *list)
        for (const std::string& script : extension->page_scripts()) add_script(content, script.c_str());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler_name, nullptr);
    // The signal's detail after "::" must be the registered handler's name, or the page's messages
    // would not reach on_bridge_message.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + bridge_handler_name).c_str(),
                     G_CALLBACK(on_bridge_message), this);

    // The context and content manager can be given only at construction, hence g_object_new with
    // properties. The view takes its own reference to the content manager, so the local one is
    // released right after.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("KELVANE_DEVTOOLS") != nullptr);
    // The page shows the microphone's level from a capture of its own; what may capture is decided per request.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
    if (!gpu_compositing_)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Two maps for two directions: labels_ names the window a message came from, views_ finds the
    // views an event goes to.
    labels_[view] = config.label;
    views_[config.label] = view;

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // A page (or an automation session) that closes its view closes the window.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    // Finds the entry by widget, since the label is not passed along, and removes it so that
    // window() stops returning a destroyed window. Destroying one window ends the main loop, even
    // if others are open.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                       auto* self = static_cast<GtkShell*>(data);
                       for (auto it = self->windows_.begin(); it != self->windows_.end(); ++it)
                         if (GTK_WIDGET(it->second) == widget) {
                           self->windows_.erase(it);
                           break;
                         }
                       gtk_main_quit();
                     }),
                     this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // FALSE lets GTK carry on with its own focus handling after the event is sent; the focus-out
    // handler does the same.
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<GtkShell*>(data)->emit(window_focus_changed_event, true);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<GtkShell*>(data)->emit(window_focus_changed_event, false);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
    gtk_widget_show_all(window);

    std::string start = page_address(config.url);
    // Under automation a test may show another first page, to prove what the bridge answers a foreign
    // document; it is only ever the first page, never a navigation.
    if (automation) {
      if (const char* test_page = std::getenv("KELVANE_TEST_START_PAGE"); test_page != nullptr && *test_page != '\0')
        start = test_page;
      // Likewise one foreign frame, to prove that the bridge refuses a frame the navigation rules let in.
      if (const char* frame = std::getenv("KELVANE_TEST_FRAME_PAGE"); frame != nullptr && *frame != '\0')
        test_frame_pages_[view] = frame;
    }
    // Recorded before the load, because on_decide_policy compares the first navigation with this
    // text. Without the entry, a start page outside the allowed origins would be refused.
    start_pages_[view] = start;
    webkit_web_view_load_uri(view, start.c_str());
  }

  // The window closes after the page's close listeners have run (or after a bounded wait for them).
  static gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    WebKitWebView* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    if (view == nullptr || self->closing_) return FALSE;
    self->closing_ = true;
    const std::string script = "window.__KELVANE__ && window.__KELVANE__.dispatch(" +
                               nlohmann::json(window_close_requested_event).dump() + ", null);";
    // Two owners, the script's answer and the time-out; whichever comes first closes the window.
    struct Close {
      GtkWidget* window;
      int owners = 2;
      bool done = false;
      // Say the script answers after 50 ms: the window is destroyed and owners drops from 2 to 1.
      // At 2000 ms the time-out finds done set, skips the destruction, brings owners to 0 and
      // frees the struct. If the time-out comes first, the roles swap.
      static void close_now(Close* close) {
        if (!close->done) {
          close->done = true;
          gtk_widget_destroy(close->window);
        }
        if (--close->owners == 0) {
          g_object_unref(close->window);
          delete close;
        }
      }
    };
    // The extra reference keeps the window object valid for the later owner, even after GTK has
    // destroyed the widget.
    g_object_ref(window);
    auto* close = new Close{window};
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) { Close::close_now(static_cast<Close*>(data)); }, close);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, close_listener_wait_ms,
        [](gpointer data) -> gboolean {
          Close::close_now(static_cast<Close*>(data));
          return G_SOURCE_REMOVE;
        },
        close, nullptr);
    return TRUE;
  }

  // Keeps every view on the application's own origin. The first page the shell itself loads is let through;
  // any other address is refused, and an outside link of the opener's schemes goes to the system's handler.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw != nullptr ? raw : "";
    // Only navigations in place can be let through. A request for a new window is refused even for
    // the application's own origin, and then treated like any other outside address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      if (self->is_own_origin(uri)) return FALSE;
      auto start = self->start_pages_.find(view);
      // The address must match the recorded text exactly, and the entry is emptied on use, so
      // going to the same foreign page a second time is refused.
      if (start != self->start_pages_.end() && !start->second.empty() && start->second == uri) {
        start->second.clear();  // once
        return FALSE;
      }
      auto frame = self->test_frame_pages_.find(view);
      if (frame != self->test_frame_pages_.end() && frame->second == uri) {
        self->test_frame_pages_.erase(frame);  // once
        return FALSE;
      }
    }
    webkit_policy_decision_ignore(decision);
    // A script's redirect without a user gesture is only logged, so a page cannot start outside
    // programs by itself. A click still needs the address to be in the url scope of
    // "opener|open_url"; without that permission entry nothing is opened.
    const bool by_user = webkit_navigation_action_is_user_gesture(action) ||
                         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const auto opener = self->context_.permissions.commands.find("opener|open_url");
    if (by_user && opener != self->context_.permissions.commands.end() && url_in_scope(opener->second.url_scope, uri)) {
      open_with_system_handler(uri, [uri](Status opened) {
        if (!opened) std::fprintf(stderr, "[shell] could not open %s: %s\n", uri.c_str(), opened.error().c_str());
      });
    } else {
      std::fprintf(stderr, "[shell] navigation away from the application refused: %s\n", uri.c_str());
    }
    return TRUE;
  }

  // What the page may capture (media_permission.hpp): decided for the application's own page and for others.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // The address is null before a page has loaded; such a request counts as coming from a foreign
    // page.
    const char* uri = webkit_web_view_get_uri(view);
    decide_permission_request(request, uri, uri != nullptr && self->is_own_origin(uri));
    return TRUE;
  }

  // An address from which no origin can be taken gives an empty text and is refused, even if the
  // list held an empty entry.
  bool is_own_origin(const std::string& uri) const {
    const std::string origin = origin_of(uri);
    const auto& origins = context_.permissions.origins;
    return !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
  }

  // "settings" and "/settings" both become the application's origin plus "/settings", or the
  // development address plus "/settings" when one is set. An empty url gives "/", and anything
  // containing "://" is returned unchanged.
  std::string page_address(const std::string& url) const {
    if (url.find("://") != std::string::npos) return url;
    std::string path = url.empty() || url[0] != '/' ? "/" + url : url;
    if (!context_.config.dev_url.empty()) return context_.config.dev_url + path;
    return std::string(app_origin) + path;
  }

  void set_icon(GtkWindow* window) {
    const RgbaIcon& icon = context_.config.default_window_icon;
    // Four bytes per pixel: a 32 by 32 icon must have 4096 bytes. With any other length the window
    // keeps its default icon, because the pixbuf would read past the end of shorter data.
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4) || icon.rgba.empty()) return;
    // The pixbuf borrows these bytes without copying them. They belong to context_, which must
    // therefore not change its icon while windows use it.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  // Injected into the top frame only, at document start: frames inside the page receive neither
  // the bridge nor the key written into its script, and the page's own scripts find the bridge
  // ready.
  static void add_script(WebKitUserContentManager* content, const char* source) {
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // The embedded page under the app's scheme: exact paths only, nothing from the file system.
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedAssetTable* assets = self->context_.assets;
    // A missing asset table and an unknown path end the same way, in a 404 with a plain text body.
    // Past this point a status of 200 implies that assets is not null, which the policy step
    // relies on.
    std::optional<std::string> body = assets != nullptr ? assets->decode(path) : std::nullopt;

    int status = 200;
    std::string content_type;
    if (!body) {
      status = 404;
      body = "Not Found";
      content_type = "text/plain";
    } else {
      content_type = content_type_for(path);
    }
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (status == 200 && content_type == "text/html") {
      // A copy, because the hashes of this one page are appended to those shared by all pages.
      // Only HTML pages that were found carry the policy header; scripts, pictures and the 404
      // answer go without it.
      std::vector<std::string> hashes = assets->global_script_hashes;
      auto page = assets->page_script_hashes.find(path);
      if (page != assets->page_script_hashes.end()) hashes.insert(hashes.end(), page->second.begin(), page->second.end());
      soup_message_headers_append(
          headers, "Content-Security-Policy",
          content_security_policy_header(self->policy_, hashes).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // TRUE tells WebKit that the reply will be given, perhaps later. The references taken on the
  // script context and the reply keep both alive until the answer is delivered, which then
  // releases them.
  static gboolean on_bridge_message(WebKitUserContentManager* content, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string label;
    // Each window has a content manager of its own, so comparing managers identifies the view that
    // sent the message.
    for (const auto& [view, view_label] : self->labels_)
      if (webkit_web_view_get_user_content_manager(view) == content) label = view_label;

    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    // An extension may answer from a pool thread, as sealing does. The envelope is therefore built
    // on the answering thread, while the script value is made and returned through run_on_main.
    ReplyHandle handle([self_weak = self->weak_from_this(), js, reply](bool ok, nlohmann::ordered_json answer) {
      std::string envelope = reply_envelope(ok, answer);
      auto deliver = [js, reply, envelope = std::move(envelope)] {
        JSCValue* text = jsc_value_new_string(js, envelope.c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      };
      if (auto shell = self_weak.lock()) shell->run_on_main(std::move(deliver));
    });

    std::optional<std::string> text;
    if (jsc_value_is_string(value)) {
      gchar* raw = jsc_value_to_string(value);
      text = raw;
      g_free(raw);
    }
    // A message that is not a string takes the same path as one that does not parse, so both
    // reject the call with a text.
    Result<BridgeMessage> message = text ? parse_bridge_message(*text) : Result<BridgeMessage>(make_error(
                                                                              "invalid bridge message: expected a JSON text"));
    if (!message) {
      handle.reject(message.error());
      return TRUE;
    }
    // Only the top document's bridge script knows the key: a frame reaching the handler itself is refused.
    if (!bridge_key_matches(self->bridge_key_, message->key)) {
      handle.reject(refusal_text(message->command));
      return TRUE;
    }
    std::string origin;
    for (const auto& [view, view_label] : self->labels_)
      if (webkit_web_view_get_user_content_manager(view) == content) {
        // The origin is read from the view and not from the message, so a page cannot claim
        // another one. A view without an address gives an empty origin.
        const char* uri = webkit_web_view_get_uri(view);
        origin = uri != nullptr ? origin_of(uri) : "";
      }
    self->route(std::move(*message), std::move(handle), CallSource{label, origin});
    return TRUE;
  }

  // Each path either rejects the reply or hands it on. Extension calls must pass the permission
  // check before any lookup, so a refused call does not reveal whether the extension exists.
  void route(BridgeMessage message, ReplyHandle reply, const CallSource& source) {
    // Only the application's own pages reach anything native; the permission table is checked before an
    // extension runs.
    const PermissionTable& table = context_.permissions;
    if (!origin_allowed(table, source)) {
      reply.reject(refusal_text(message.command));
      return;
    }
    if (message.extension) {
      if (auto refused = check_extension_call(table, source, message.extension->name, message.extension->command,
                                              message.arguments)) {
        reply.reject(*refused);
        return;
      }
      // Built-in extensions are searched first, so an added extension with the same name as a
      // built-in one is not reached. The search stops at the first name match, even if that
      // extension does not know the command.
      for (auto* list : {&builtins_, &extensions_}) {
        for (auto& extension : *list) {
          if (extension->name() != message.extension->name) continue;
          // Arguments and reply move into the call here, after the permission check has read the
          // arguments. From now on the reply must be used through call, as the rejection on the
          // next line does.
          ExtensionCall call{message.extension->command, std::move(message.arguments), std::move(reply),
                             source.window_label};
          if (!extension->handle(call)) call.reply.reject(unknown_command_text(message.command));
          return;
        }
      }
      reply.reject(unknown_command_text(message.command));
      return;
    }
    PageCall call;
    call.name = message.command;
    call.arguments = std::move(message.arguments);
    call.reply = std::move(reply);
    // The shared pointer keeps the shell alive for as long as the handler holds on to the call,
    // even past the end of the main loop.
    call.app = shared_from_this();
    // Without a handler, or when it returns false, the page gets the same answer as for an unknown
    // command. A handler that returns true has taken over the reply.
    if (!handler_ || !handler_(call)) call.reply.reject(unknown_command_text(message.command));
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.config.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session is given an existing view instead of a new window: the first by label, so with
    // "main" and "about" it drives "about". Before a window exists it gets null.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                       auto* shell = static_cast<GtkShell*>(data);
                       return shell->views_.empty() ? nullptr : shell->views_.begin()->second;
                     }),
                     self);
  }

  AppContext context_;
  // Refers to the builder's vector, which the shell does not own; the built-in extensions below
  // belong to the shell itself.
  std::vector<std::unique_ptr<Extension>>& extensions_;
  std::vector<std::unique_ptr<Extension>> builtins_;
  InvokeHandler handler_;
  // Made once per shell and written into the bridge script of its windows. Messages that do not
  // carry it are refused.
  const std::string bridge_key_;
  std::map<std::string, GtkWindow*> windows_;
  std::map<WebKitWebView*, std::string> start_pages_;
  std::map<WebKitWebView*, std::string> test_frame_pages_;
  std::unique_ptr<AssetServer> asset_server_;
  // The configured policy with the asset server's origin added. It is a copy, so the configuration
  // in context_ stays as it was given.
  std::map<std::string, std::string> policy_;
  bool closing_ = false;
  bool gpu_compositing_ = true;
  std::set<WebKitWebView*> redraws_pending_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, WebKitWebView*> views_;
  std::map<WebKitWebView*, std::string> labels_;
  bool running_ = false;
};

}  // namespace

Builder::Builder() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because the unique_ptr must be able to delete it; the
// move constructor follows for the same reason.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// The order of these calls is kept: extensions are attached, and their page scripts injected, in
// the order they were added.
Builder& Builder::extension(std::unique_ptr<Extension> extension) {
  state_->extensions.push_back(std::move(extension));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  state_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  state_->handler = std::move(handler);
  return *this;
}

std::vector<std::string> Builder::extension_names() const {
  std::vector<std::string> names;
  for (const auto& e : state_->extensions) names.emplace_back(e->name());
  return names;
}

// Blocks until the main loop ends, so call it on the thread that is to own GTK. An error is
// returned if no display can be opened, and then no shell is created.
Status Builder::run(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    // DISPLAY may be unset, and a std::string must not be built from null, so an empty text stands
    // in.
    return make_error(std::string("failed to open the window system (DISPLAY=") + (display ? display : "") + ")");
  }
  // The context is moved in and the handler copied, but the extensions are passed by reference, so
  // this builder must not be moved or destroyed while the shell exists.
  auto shell = std::make_shared<GtkShell>(std::move(context), state_->extensions, state_->handler);
  Status opened = shell->open(state_->setup);
  if (!opened) return opened;
  shell->run_loop();
  return Status();
}

}  // namespace kelvane::shell
