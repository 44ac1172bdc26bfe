#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "shell/bridge_message.hpp"
#include "shell/page_bridge_script.hpp"

namespace kelvane::shell {

namespace {

constexpr const char* bridge_handler_name = "kelvane";

std::string join_sources(const std::vector<std::string>& sources) {
  std::string out;
  for (const auto& s : sources) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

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

struct Builder::State {
  std::vector<std::unique_ptr<Extension>> extensions;
  SetupHook setup;
  InvokeHandler handler;
};

namespace {

class GtkShell : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(AppContext context, std::vector<std::unique_ptr<Extension>>& extensions, InvokeHandler handler)
      : context_(std::move(context)), extensions_(extensions), handler_(std::move(handler)) {}

  ~GtkShell() override {
    if (web_context_ != nullptr) g_object_unref(web_context_);
  }

  const AppContext& context() const override { return context_; }

  Result<std::filesystem::path> resource_dir() const override { return executable_dir(); }

  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::string script = "window.__KELVANE__ && window.__KELVANE__.dispatch(" + nlohmann::json(event).dump() + ", " +
                         payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
    std::weak_ptr<GtkShell> weak = weak_from_this();
    run_on_main([weak, script = std::move(script)] {
      auto self = weak.lock();
      if (!self || !self->running_) return;
      for (const auto& [label, view] : self->views_)
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void run_on_main(std::function<void()> work) override {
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
    run_on_main([] { gtk_main_quit(); });
  }

  Status open(const SetupHook& setup) {
    for (auto& extension : extensions_) extension->attach(*this);

    web_context_ = webkit_web_context_new();
    const bool automation = std::getenv("KELVANE_AUTOMATION") != nullptr;
    if (automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    webkit_web_context_register_uri_scheme(web_context_, app_scheme, on_app_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);

    for (const WindowConfig& window : context_.config.windows) create_window(window, automation);
    running_ = true;

    // The hook runs before the event loop delivers anything, so no page call can arrive before it returns.
    if (setup) setup(*this);
    return Status();
  }

  void run_loop() {
    gtk_main();
    running_ = false;
  }

 private:
  void create_window(const WindowConfig& config, bool automation) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    gtk_widget_set_name(window, config.label.c_str());
    set_icon(GTK_WINDOW(window));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_script(content, page_bridge_script);
    for (auto& extension : extensions_)
      for (const std::string& script : extension->page_scripts()) add_script(content, script.c_str());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler_name, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + bridge_handler_name).c_str(),
                     G_CALLBACK(on_bridge_message), this);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("KELVANE_DEVTOOLS") != nullptr);
    labels_[view] = config.label;
    views_[config.label] = view;

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // A page (or an automation session) that closes its view closes the window.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
    gtk_widget_show_all(window);

    webkit_web_view_load_uri(view, page_address(config.url).c_str());
  }

  std::string page_address(const std::string& url) const {
    if (url.find("://") != std::string::npos) return url;
    std::string path = url.empty() || url[0] != '/' ? "/" + url : url;
    if (!context_.config.dev_url.empty()) return context_.config.dev_url + path;
    return std::string(app_origin) + path;
  }

  void set_icon(GtkWindow* window) {
    const RgbaIcon& icon = context_.config.default_window_icon;
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4) || icon.rgba.empty()) return;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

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
      std::vector<std::string> hashes = assets->global_script_hashes;
      auto page = assets->page_script_hashes.find(path);
      if (page != assets->page_script_hashes.end()) hashes.insert(hashes.end(), page->second.begin(), page->second.end());
      soup_message_headers_append(
          headers, "Content-Security-Policy",
          content_security_policy_header(self->context_.config.content_security_policy, hashes).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_bridge_message(WebKitUserContentManager* content, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string label;
    for (const auto& [view, view_label] : self->labels_)
      if (webkit_web_view_get_user_content_manager(view) == content) label = view_label;

    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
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
    Result<BridgeMessage> message = text ? parse_bridge_message(*text) : Result<BridgeMessage>(make_error(
                                                                              "invalid bridge message: expected a JSON text"));
    if (!message) {
      handle.reject(message.error());
      return TRUE;
    }
    self->route(std::move(*message), std::move(handle), label);
    return TRUE;
  }

  void route(BridgeMessage message, ReplyHandle reply, const std::string& window_label) {
    if (message.extension) {
      for (auto& extension : extensions_) {
        if (extension->name() != message.extension->name) continue;
        ExtensionCall call{message.extension->command, std::move(message.arguments), std::move(reply), window_label};
        if (!extension->handle(call)) call.reply.reject(unknown_command_text(message.command));
        return;
      }
      reply.reject(unknown_command_text(message.command));
      return;
    }
    PageCall call;
    call.name = message.command;
    call.arguments = std::move(message.arguments);
    call.reply = std::move(reply);
    call.app = shared_from_this();
    if (!handler_ || !handler_(call)) call.reply.reject(unknown_command_text(message.command));
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.config.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                       auto* shell = static_cast<GtkShell*>(data);
                       return shell->views_.empty() ? nullptr : shell->views_.begin()->second;
                     }),
                     self);
  }

  AppContext context_;
  std::vector<std::unique_ptr<Extension>>& extensions_;
  InvokeHandler handler_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, WebKitWebView*> views_;
  std::map<WebKitWebView*, std::string> labels_;
  bool running_ = false;
};

}  // namespace

Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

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

Status Builder::run(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return make_error(std::string("failed to open the window system (DISPLAY=") + (display ? display : "") + ")");
  }
  auto shell = std::make_shared<GtkShell>(std::move(context), state_->extensions, state_->handler);
  Status opened = shell->open(state_->setup);
  if (!opened) return opened;
  shell->run_loop();
  return Status();
}

}  // namespace kelvane::shell
