#include "shell/extensions.hpp"

#include "shell/process_extension.hpp"
#include "shell/updater_extension.hpp"

namespace kelvane::shell {

namespace {

// An extension whose commands come with the page's screens; until then it takes no call.
class PendingExtension : public Extension {
 public:
  explicit PendingExtension(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace

std::vector<std::unique_ptr<Extension>> make_default_extensions() {
  std::vector<std::unique_ptr<Extension>> extensions;
  for (const char* name : {"shell", "http", "websocket", "opener", "store"})
    extensions.push_back(std::make_unique<PendingExtension>(name));
  extensions.push_back(make_updater_extension());
  extensions.push_back(make_process_extension());
  for (const char* name : {"dialog", "notification"}) extensions.push_back(std::make_unique<PendingExtension>(name));
  return extensions;
}

}  // namespace kelvane::shell
