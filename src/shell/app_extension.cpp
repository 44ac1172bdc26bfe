/*
 * Answers the page's questions about the application through a table of commands: three resolve
 * with fields of the shell's configuration, the fourth with the service settings gathered into one
 * JSON object. The handlers are registered in the constructor, before a shell is known, and read
 * the pointer that attach stores only when they run.
 */
#include "shell/app_extension.hpp"

#include "shell/command_table.hpp"
#include "support/service_settings.hpp"

namespace kelvane::shell {

namespace {

class AppExtension : public TableExtension {
 public:
  AppExtension() : TableExtension("app") {
    command("version", [this](ExtensionCall& call) { call.reply.resolve(shell_->context().config.version); });
    command("name", [this](ExtensionCall& call) { call.reply.resolve(shell_->context().config.product_name); });
    command("identifier", [this](ExtensionCall& call) { call.reply.resolve(shell_->context().config.identifier); });
    command("service_settings", [](ExtensionCall& call) {
      const ServiceSettings& settings = service_settings();
      nlohmann::ordered_json answer;
      answer["serviceHost"] = settings.service_host;
      answer["sfuWsUrl"] = settings.sfu_ws_url;
      answer["sfuHttpUrl"] = settings.sfu_http_url;
      answer["sfuHostLabel"] = settings.sfu_host_label;
      call.reply.resolve(std::move(answer));
    });
  }
  void attach(Shell& shell) override { shell_ = &shell; }

 private:
  // Null until attach runs, so attach must come before a call to version, name or identifier.
  Shell* shell_ = nullptr;
};

}  // namespace

std::unique_ptr<Extension> make_app_extension() { return std::make_unique<AppExtension>(); }

}  // namespace kelvane::shell
