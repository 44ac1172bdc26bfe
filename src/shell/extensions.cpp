/*
 * Builds the two lists of extensions, each object made by its own factory and owned by the list
 * the caller receives. The first list follows the order documented in the header, so an entry
 * added here has to take its place there too. The websocket entry is a bare PendingExtension: it
 * holds the place and the name but defines no commands.
 */
#include "shell/extensions.hpp"

#include "shell/app_extension.hpp"
#include "shell/dialog_extension.hpp"
#include "shell/http_extension.hpp"
#include "shell/notification_extension.hpp"
#include "shell/opener_extension.hpp"
#include "shell/path_extension.hpp"
#include "shell/process_extension.hpp"
#include "shell/secret_extension.hpp"
#include "shell/store_extension.hpp"
#include "shell/updater_extension.hpp"
#include "shell/window_extension.hpp"

namespace kelvane::shell {

namespace {

// An extension whose commands come with later work; until then it takes no call.
class PendingExtension : public Extension {
 public:
  explicit PendingExtension(std::string name) : name_(std::move(name)) {}
  // The view points into name_, so it is good only while this extension lives. That is why the
  // name is kept as an owned string.
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace

std::vector<std::unique_ptr<Extension>> make_default_extensions() {
  std::vector<std::unique_ptr<Extension>> extensions;
  extensions.push_back(make_shell_service_extension());
  extensions.push_back(make_http_extension());
  extensions.push_back(std::make_unique<PendingExtension>("websocket"));
  extensions.push_back(make_opener_extension());
  extensions.push_back(make_store_extension());
  extensions.push_back(make_updater_extension());
  extensions.push_back(make_process_extension());
  extensions.push_back(make_dialog_extension());
  extensions.push_back(make_notification_extension());
  return extensions;
}

std::vector<std::unique_ptr<Extension>> make_builtin_extensions() {
  std::vector<std::unique_ptr<Extension>> extensions;
  extensions.push_back(make_app_extension());
  extensions.push_back(make_path_extension());
  extensions.push_back(make_window_extension());
  extensions.push_back(make_secret_extension());
  return extensions;
}

}  // namespace kelvane::shell
