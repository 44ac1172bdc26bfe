// Our desktop shell: one process, GTK windows with a WebKit web view each, the app's own scheme serving the
// embedded page, a bridge for page calls with one reply each, native-to-page events and the extensions the
// page uses. It knows nothing of the program's commands: the application hands it a handler.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/app_handle.hpp"
#include "bridge/page_call.hpp"
#include "shell/asset_table.hpp"
#include "shell/permissions.hpp"
#include "support/result.hpp"

struct _GtkWindow;

namespace kelvane::shell {

// The scheme and origin under which the page is served.
inline constexpr const char* app_scheme = "kelvane";
inline constexpr const char* app_origin = "kelvane://localhost";

struct WindowConfig {
  std::string label;
  std::string url;  // a path of the embedded page ("index.html") or an absolute address
  std::string title;
  int width = 800;
  int height = 600;
};

struct RgbaIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;
  std::string install_mode;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // Directive to its sources, each list one text with single blanks between the sources.
  std::map<std::string, std::string> content_security_policy;
  std::string dev_url;  // loads the page from a development server instead of the embedded table when set
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> bundle_icons;
  RgbaIcon default_window_icon;
  UpdaterConfig updater;
};

// The constant context the application builds once and hands to the shell.
struct AppContext {
  ShellConfig config;
  const EmbeddedAssetTable* assets = nullptr;
  PermissionTable permissions;  // resolved when the context is built
};

// The asset protocol: local files by percent-encoded absolute path under this origin.
inline constexpr const char* asset_scheme = "asset";
inline constexpr const char* asset_origin = "asset://localhost";

// The policy header for a page: the directives in order, the hash-sources added to "script-src".
std::string content_security_policy_header(const std::map<std::string, std::string>& policy,
                                           const std::vector<std::string>& script_hashes);

class Shell;

// A call from the page to an extension command ("plugin:<extension>|<command>").
struct ExtensionCall {
  std::string command;
  nlohmann::json arguments;
  ReplyHandle reply;
  std::string window_label;
};

class Extension {
 public:
  virtual ~Extension() = default;
  virtual std::string_view name() const = 0;
  // Called once when the shell starts, before any window exists.
  virtual void attach(Shell& shell) {}
  // Takes the call when it is one of this extension's commands; false leaves it to the shell's refusal.
  virtual bool handle(ExtensionCall& call) { return false; }
  // Scripts the extension adds to every page, run at document start.
  virtual std::vector<std::string> page_scripts() const { return {}; }
};

// The running application as the setup hook, the commands and the extensions see it.
class Shell : public AppHandle {
 public:
  virtual const AppContext& context() const = 0;
  // Runs `work` on the GTK main thread (now, when called there).
  virtual void run_on_main(std::function<void()> work) = 0;
  // Ends the event loop.
  virtual void exit() = 0;
  // The GTK window of a label, or null; only on the GTK main thread.
  virtual _GtkWindow* window(const std::string& label) { return nullptr; }
};

using SetupHook = std::function<void(Shell&)>;
using InvokeHandler = std::function<bool(PageCall&)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& extension(std::unique_ptr<Extension> extension);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);

  // The names of the registered extensions, in registration order.
  std::vector<std::string> extension_names() const;

  // Opens the windows of the configuration, runs the setup hook once, then the event loop until the
  // application ends. Fails when the window system cannot be reached.
  Status run(AppContext context);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvane::shell
