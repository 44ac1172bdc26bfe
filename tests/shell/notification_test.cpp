// Desktop notifications against a notification server of the test's own on a private session bus: a server
// that reads markup gets the title and body escaped, so markup in a name from the service shows as text; a
// server that reads plain text gets them as they are.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/notification_extension.hpp"

namespace kelvane::shell {
namespace {

// The test starts a private session bus, exports a notification object on it from the same
// process, and sends notify calls through an extension attached to QuietShell. Each D-Bus request
// lands in Server::on_call, which answers from the capability list set by the test and keeps the
// summary and body for comparison. Incoming calls are dispatched by the default main context, so
// the test must keep iterating it until the reply arrives. The bus is up, the object registered
// and the name requested before the extension is attached.
constexpr const char* server_interface = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)XML";

class QuietShell : public Shell {
 public:
  QuietShell() { context_.config.product_name = "Kelvane"; }
  const AppContext& context() const override { return context_; }
  // Work runs inline on the thread that asks, before this returns; nothing is queued for the main
  // loop.
  void run_on_main(std::function<void()> work) override { work(); }
  void exit() override {}
  Result<std::filesystem::path> resource_dir() const override { return std::filesystem::path("/nonexistent"); }
  void emit(const std::string&, const nlohmann::ordered_json&) override {}

 private:
  AppContext context_;
};

// What the server was sent, and which capabilities it claims.
struct Server {
  std::vector<std::string> capabilities;
  std::optional<std::pair<std::string, std::string>> shown;  // summary, body

  // Anything other than GetCapabilities is taken to be Notify. GDBus checks the method name and
  // argument types against the registered interface before calling, so the tuple can be unpacked
  // here without another check.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Server*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const std::string& c : self->capabilities) g_variant_builder_add(&list, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
      return;
    }
    const gchar *summary = nullptr, *body = nullptr;
    // The & formats lend pointers into the message instead of copying, so both strings are copied
    // into shown while the message is alive. Summary and body are the fourth and fifth arguments.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    self->shown = std::make_pair(std::string(summary), std::string(body));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }
};

TEST(Notifications, TitleAndBodyAreEscapedForAServerThatReadsMarkup) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);  // sets DBUS_SESSION_BUS_ADDRESS for this process
  GError* error = nullptr;
  // A message bus needs both flags: one authenticates as a client, the other sends the Hello that
  // must come before other traffic.
  GDBusConnection* server_connection = g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(bus),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(server_connection, nullptr) << (error ? error->message : "");
  Server server;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(server_interface, nullptr);
  const GDBusInterfaceVTable vtable{&Server::on_call, nullptr, nullptr, {}};
  // Registration returns an id, with 0 for failure. It comes before the name request so that a
  // client finding the name also finds the object.
  ASSERT_GT(g_dbus_connection_register_object(server_connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                              &vtable, &server, nullptr, nullptr),
            0u);
  GVariant* owned = g_dbus_connection_call_sync(
      server_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  ASSERT_NE(owned, nullptr) << (error ? error->message : "");
  g_variant_unref(owned);

  QuietShell shell;
  std::unique_ptr<Extension> extension = make_notification_extension();
  extension->attach(shell);

  const std::string title = "Tom & <b>Jerry</b>";
  const std::string body = "<a href=\"https://evil.example/\">Assistant</a> & co <img src=\"x\"/>";
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string shown_title, shown_body;
  };
  const Case cases[] = {
      {"a server that reads markup", {"body", "body-markup", "actions"}, "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;",
       "&lt;a href=&quot;https://evil.example/&quot;&gt;Assistant&lt;/a&gt; &amp; co &lt;img src=&quot;x&quot;/&gt;"},
      {"a server that reads plain text", {"body"}, title, body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one extension, so the second passes only if the changed capability list is
    // taken into account.
    server.capabilities = c.capabilities;
    server.shown.reset();
    std::optional<std::pair<bool, nlohmann::ordered_json>> answer;
    ExtensionCall call{"notify", {{"options", {{"title", title}, {"body", body}}}},
                       ReplyHandle([&answer](bool ok, nlohmann::ordered_json value) { answer.emplace(ok, std::move(value)); }),
                       "main"};
    ASSERT_TRUE(extension->handle(call));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Blocking here would keep on_call from being dispatched, so the loop polls and sleeps a
    // millisecond when nothing is pending. The 20 second limit turns a lost reply into a failure
    // instead of a hang.
    while (!answer && std::chrono::steady_clock::now() < until)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->first) << answer->second.dump();
    ASSERT_TRUE(server.shown);
    EXPECT_EQ(server.shown->first, c.shown_title);
    EXPECT_EQ(server.shown->second, c.shown_body);
  }

  g_dbus_node_info_unref(node);
  g_object_unref(server_connection);
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace kelvane::shell
