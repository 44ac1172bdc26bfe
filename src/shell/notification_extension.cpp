#include "shell/notification_extension.hpp"

#include <gio/gio.h>

#include "shell/command_table.hpp"

namespace kelvane::shell {

namespace {

constexpr const char* no_service_text = "no desktop notification service: ";

class NotificationExtension : public TableExtension {
 public:
  NotificationExtension() : TableExtension("notification") {
    command("is_permission_granted", [](ExtensionCall& call) { call.reply.resolve(true); });
    command("request_permission", [](ExtensionCall& call) { call.reply.resolve("granted"); });
    command("notify", [this](ExtensionCall& call) { notify(call); });
  }
  void attach(Shell& shell) override { app_name_ = shell.context().config.product_name; }

 private:
  void notify(ExtensionCall& call) {
    const nlohmann::json options =
        call.arguments.is_object() && call.arguments.contains("options") && call.arguments["options"].is_object()
            ? call.arguments["options"]
            : nlohmann::json::object();
    auto title = text_argument(options, "title");
    if (!title) return call.reply.reject(missing_argument_text("notification", "notify", "title"));
    const std::string body = text_argument(options, "body").value_or("");
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address == nullptr || *address == '\0')
      return call.reply.reject(std::string(no_service_text) + "no session bus");

    struct Pending {
      ReplyHandle reply;
      std::string app_name, title, body;
    };
    auto* pending = new Pending{std::move(call.reply), app_name_, *title, body};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr,
              [](GObject*, GAsyncResult* result, gpointer data) {
                auto* pending = static_cast<Pending*>(data);
                GError* error = nullptr;
                GDBusConnection* bus = g_bus_get_finish(result, &error);
                if (bus == nullptr) {
                  pending->reply.reject(std::string(no_service_text) + (error ? error->message : "no session bus"));
                  g_clear_error(&error);
                  delete pending;
                  return;
                }
                GVariantBuilder actions, hints;
                g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
                g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
                g_dbus_connection_call(
                    bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                    "org.freedesktop.Notifications", "Notify",
                    g_variant_new("(susssasa{sv}i)", pending->app_name.c_str(), 0u, "", pending->title.c_str(),
                                  pending->body.c_str(), &actions, &hints, -1),
                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                    [](GObject* source, GAsyncResult* result, gpointer data) {
                      std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                      GError* error = nullptr;
                      GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                      if (reply == nullptr) {
                        pending->reply.reject(std::string(no_service_text) + (error ? error->message : "no answer"));
                        g_clear_error(&error);
                        return;
                      }
                      g_variant_unref(reply);
                      pending->reply.resolve(nullptr);
                    },
                    pending);
                g_object_unref(bus);
              },
              pending);
  }

  std::string app_name_;
};

}  // namespace

std::unique_ptr<Extension> make_notification_extension() { return std::make_unique<NotificationExtension>(); }

}  // namespace kelvane::shell
