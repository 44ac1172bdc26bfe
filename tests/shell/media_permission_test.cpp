// Who may capture: real web views (not under automation, whose driver grants capture by itself) ask for the
// microphone and the devices' names from the application's own origin and from another, and the shell's
// decision answers WebKit's own permission requests.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/media_permission.hpp"
#include "shell/permissions.hpp"
#include "support/display_server.hpp"
#include "support/sound_server.hpp"

namespace kelvane::shell {
namespace {

// Pages are loaded from text with these addresses: both loopback origins, so both are secure contexts that
// may ask for capture at all.
constexpr const char* own_page = "http://127.0.0.1:9/";
constexpr const char* other_page = "http://127.0.0.2:9/";
// A fresh view's page and its first capture can take a while on a loaded machine.
constexpr auto answer_wait = std::chrono::seconds(60);

// What the page got and what the shell was asked.
struct Outcome {
  std::string page;  // "granted audio", "refused NotAllowedError", a list of labels, ...
  std::vector<std::string> asked;  // one entry per request: its type and "allowed" or "refused"
};

class MediaPermission : public ::testing::Test {
 protected:
  void SetUp() override {
    sound_.add_steady_tone_source("microphone");
    sound_.set_default_source("microphone");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  static gboolean on_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* outcome = static_cast<Outcome*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const bool own = uri != nullptr && origin_of(uri) == origin_of(own_page);
    outcome->asked.push_back(std::string(G_OBJECT_TYPE_NAME(request)) + " " +
                             (allows_permission_request(request, own) ? "allowed" : "refused"));
    decide_permission_request(request, uri, own);
    return TRUE;
  }

  // Runs the async function `body` in a fresh view showing a page at `address`.
  Outcome run(const char* address, const std::string& body) {
    Outcome outcome;
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_object_ref_sink(view);
    webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_request), &outcome);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);

    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(view, "<!doctype html><title>capture</title><p>a page</p>", address);
    if (!iterate_until([&] { return loaded; })) {
      outcome.page = "the page did not load";
    } else {
      struct Call {
        bool done = false;
        std::string answer;
      } call;
      webkit_web_view_call_async_javascript_function(
          view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* call = static_cast<Call*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) {
              gchar* text = jsc_value_to_string(value);
              call->answer = text;
              g_free(text);
              g_object_unref(value);
            } else {
              call->answer = std::string("script failed: ") + (error != nullptr ? error->message : "?");
              if (error != nullptr) g_error_free(error);
            }
            call->done = true;
          },
          &call);
      // The call holds `call` until it answers; without an answer the view goes only after it does.
      outcome.page = iterate_until([&] { return call.done; }) ? call.answer : "no answer in time";
      if (!call.done) iterate_until([&] { return call.done; });
    }
    gtk_widget_destroy(window);
    g_object_unref(view);
    return outcome;
  }

  template <typename Done>
  static bool iterate_until(Done done) {
    const auto end = std::chrono::steady_clock::now() + answer_wait;
    while (!done() && std::chrono::steady_clock::now() < end)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10000);
    return done();
  }

  testing::XvfbServer display_{1280, 720};
  testing::XvfbServer::Use use_display_{display_};
  testing::PulseServer sound_;
  testing::PulseServer::Use use_sound_{sound_};
};

// Asks for a capture; answers "granted" with the tracks' kinds, or "refused" with the error's name.
std::string capture(const char* how, const char* constraints) {
  return std::string("try { const stream = await navigator.mediaDevices.") + how + "(" + constraints +
         "); const kinds = stream.getTracks().map((t) => t.kind); stream.getTracks().forEach((t) => t.stop()); "
         "return 'granted ' + kinds.join(','); } catch (e) { return 'refused ' + e.name; }";
}

// The devices' names are the page's once it may capture, as the meter finds the chosen microphone by its name.
constexpr const char* device_labels =
    "try { (await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((t) => t.stop()); } "
    "catch (e) {} const devices = await navigator.mediaDevices.enumerateDevices(); "
    "return devices.filter((d) => d.kind === 'audioinput').map((d) => d.label || '(no label)').join(',');";

TEST_F(MediaPermission, TheOwnPageGetsTheMicrophoneAndAnotherOriginNothing) {
  struct Case {
    const char* name;
    const char* address;
    std::string body;
    std::string page;   // what the page gets
    std::string asked;  // what the shell was asked and answered ("" when WebKit asked nothing)
  };
  const Case cases[] = {
      {"own page, the microphone", own_page, capture("getUserMedia", "{ audio: true }"), "granted audio",
       "WebKitUserMediaPermissionRequest allowed"},
      {"another origin, the microphone", other_page, capture("getUserMedia", "{ audio: true }"),
       "refused NotAllowedError", "WebKitUserMediaPermissionRequest refused"},
      {"own page, the devices' names", own_page, device_labels, "microphone", "WebKitUserMediaPermissionRequest allowed"},
      {"another origin, the devices' names", other_page, device_labels, "(no label)",
       "WebKitUserMediaPermissionRequest refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const Outcome outcome = run(c.address, c.body);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.page, c.page);
    ASSERT_FALSE(outcome.asked.empty());
    EXPECT_EQ(outcome.asked.back(), c.asked);
    const bool refused = c.asked.find("refused") != std::string::npos;
    EXPECT_EQ(said.find(std::string("[shell] permission refused: ")) != std::string::npos, refused) << said;
    if (refused) EXPECT_NE(said.find(std::string(" for ") + c.address), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace kelvane::shell
