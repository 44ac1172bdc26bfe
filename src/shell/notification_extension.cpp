/*
 * Shows a desktop notification through a chain of asynchronous D-Bus calls: get the session bus,
 * ask the server for its capabilities, then send "Notify". One heap-allocated Pending carries the
 * page's reply and the texts from step to step as the callbacks' user data. The callback that ends
 * the chain, by success or failure, answers the page and frees it, so a new exit path has to do
 * both.
 */
#include "shell/notification_extension.hpp"

#include <gio/gio.h>

#include <memory>

#include "shell/command_table.hpp"

namespace kelvane::shell {

namespace {

constexpr const char* no_service_text = "no desktop notification service: ";
// Serves both as the bus name and as the interface name in the calls below.
constexpr const char* notifications_name = "org.freedesktop.Notifications";
constexpr const char* notifications_path = "/org/freedesktop/Notifications";
constexpr gint call_timeout_ms = 5000;

class NotificationExtension : public TableExtension {
 public:
  NotificationExtension() : TableExtension("notification") {
    command("is_permission_granted", [](ExtensionCall& call) { call.reply.resolve(true); });
    command("request_permission", [](ExtensionCall& call) { call.reply.resolve("granted"); });
    command("notify", [this](ExtensionCall& call) { notify(call); });
  }
  // The name is copied here, so a notification sent before attach would carry an empty application
  // name.
  void attach(Shell& shell) override { app_name_ = shell.context().config.product_name; }

 private:
  void notify(ExtensionCall& call) {
    // Missing or malformed options become an empty object, so they end in the same missing-title
    // refusal below.
    const nlohmann::json options =
        call.arguments.is_object() && call.arguments.contains("options") && call.arguments["options"].is_object()
            ? call.arguments["options"]
            : nlohmann::json::object();
    auto title = text_argument(options, "title");
    if (!title) return call.reply.reject(missing_argument_text("notification", "notify", "title"));
    const std::string body = text_argument(options, "body").value_or("");
    // Checked before GLib is asked, so a session without a bus address is refused at once instead
    // of leaving GLib to look for a bus.
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address == nullptr || *address == '\0')
      return call.reply.reject(std::string(no_service_text) + "no session bus");

    // Holds copies of the texts and not a pointer to the extension, so the callbacks stay valid if
    // the extension goes away first. From here the raw pointer is owned by whichever callback runs
    // next.
    auto* pending = new Pending{std::move(call.reply), app_name_, *title, body, nullptr};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr,
              [](GObject*, GAsyncResult* result, gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                GError* error = nullptr;
                pending->bus = g_bus_get_finish(result, &error);
                if (pending->bus == nullptr) {
                  pending->reply.reject(std::string(no_service_text) + (error ? error->message : "no session bus"));
                  g_clear_error(&error);
                  delete pending;
                  return;
                }
                // Asked anew for each notification, since the answer decides whether the texts
                // have to be escaped. Pending passes on to on_capabilities, so it is not freed
                // here.
                g_dbus_connection_call(pending->bus, notifications_name, notifications_path, notifications_name,
                                       "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                       call_timeout_ms, nullptr, on_capabilities, pending);
              },
              pending);
  }

  // The title and body reach a server that reads markup escaped, so a name from the service shows as the
  // text it is; a server that reads plain text gets them as they are.
  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (answer == nullptr) {
      // Takes ownership on this failing path only; on success the pointer stays raw and goes on to
      // the "Notify" callback.
      std::unique_ptr<Pending> owned(pending);
      pending->reply.reject(std::string(no_service_text) + (error ? error->message : "no answer"));
      g_clear_error(&error);
      return;
    }
    bool markup = false;
    GVariantIter* capabilities = nullptr;
    // "(as)" allocates an iterator that has to be freed, while "&s" lends strings that belong to
    // the answer. The answer is therefore released after the loop, not before.
    g_variant_get(answer, "(as)", &capabilities);
    for (const gchar* capability = nullptr; g_variant_iter_next(capabilities, "&s", &capability);)
      if (g_strcmp0(capability, "body-markup") == 0) markup = true;
    g_variant_iter_free(capabilities);
    g_variant_unref(answer);
    if (markup) {
      pending->title = escaped(pending->title);
      pending->body = escaped(pending->body);
    }

    // Left empty on purpose: they become an empty action list and an empty hint map. g_variant_new
    // consumes both builders, so they need no clearing.
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The 0 asks for a new notification instead of replacing an earlier one, the empty string
    // gives no icon, and -1 leaves the display time to the server. The texts are copied into the
    // variant.
    g_dbus_connection_call(
        pending->bus, notifications_name, notifications_path, notifications_name, "Notify",
        g_variant_new("(susssasa{sv}i)", pending->app_name.c_str(), 0u, "", pending->title.c_str(),
                      pending->body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The last step owns Pending from its first line, so both the failing and the successful
          // return free it.
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr) {
            pending->reply.reject(std::string(no_service_text) + (error ? error->message : "no answer"));
            g_clear_error(&error);
            return;
          }
          // The server's answer is the notification's id, which is dropped; the page gets null.
          g_variant_unref(reply);
          pending->reply.resolve(nullptr);
        },
        pending);
  }

  static std::string escaped(const std::string& text) {
    // GLib allocates the escaped text, so it is copied into a std::string and then released with
    // g_free.
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
  }

  struct Pending {
    ReplyHandle reply;
    std::string app_name, title, body;
    // Null until the bus has been obtained. Afterwards it holds the reference from
    // g_bus_get_finish, which the destructor gives back.
    GDBusConnection* bus;
    ~Pending() {
      if (bus != nullptr) g_object_unref(bus);
    }
  };

  std::string app_name_;
};

}  // namespace

std::unique_ptr<Extension> make_notification_extension() { return std::make_unique<NotificationExtension>(); }

}  // namespace kelvane::shell
