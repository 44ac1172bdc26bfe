/*
 * Hands paths and addresses to the system's handler for two extensions, "opener" and "shell".
 * Their commands check that the argument is there and pass it to launch, which answers the page
 * once the handler reports. The opener also supplies the page script that catches clicks on
 * outside links and calls its "open_url" command through the bridge.
 */
#include "shell/opener_extension.hpp"

#include "shell/command_table.hpp"
#include "shell/system_handler.hpp"

namespace kelvane::shell {

// Listens in the capture phase on the window, so it runs before handlers on elements inside the
// page. The composed path finds the link even when the click lands on a child of it or inside an
// open shadow root. A "mailto:" or "tel:" address has the opaque origin "null", so it counts as
// another origin on a page served over http.
const char* const outside_link_script = R"JS(
(() => {
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!link) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let address;
    try {
      address = new URL(link.href, window.location.href);
    } catch {
      return;
    }
    if (address.origin === window.location.origin || !schemes.includes(address.protocol)) return;
    event.preventDefault();
    if (window.__KELVANE__) window.__KELVANE__.invoke('plugin:opener|open_url', { url: address.href }).catch(() => {});
  }, true);
})();
)JS";

namespace {

void launch(ReplyHandle reply, const std::string& uri) {
  // The callback shares ownership of the reply, so the reply lives as long as the callback does
  // and the callback can be copied.
  auto shared = std::make_shared<ReplyHandle>(std::move(reply));
  open_with_system_handler(uri, [shared](Status launched) {
    if (launched) shared->resolve(nullptr);
    else shared->reject(launched.error());
  });
}

class OpenerExtension : public TableExtension {
 public:
  OpenerExtension() : TableExtension("opener") {
    command("open_path", [](ExtensionCall& call) {
      auto path = text_argument(call.arguments, "path");
      if (!path) return call.reply.reject(missing_argument_text("opener", "open_path", "path"));
      // Emptiness is tested before the first character is read. "/tmp/a.txt" passes and becomes a
      // file URI, while "a.txt" is refused.
      if (path->empty() || path->front() != '/') return call.reply.reject("not an absolute path: " + *path);
      launch(std::move(call.reply), file_uri_for_path(*path));
    });
    command("open_url", [](ExtensionCall& call) {
      auto url = text_argument(call.arguments, "url");
      if (!url) return call.reply.reject(missing_argument_text("opener", "open_url", "url"));
      launch(std::move(call.reply), *url);
    });
  }
  std::vector<std::string> page_scripts() const override { return {outside_link_script}; }
};

class ShellServiceExtension : public TableExtension {
 public:
  ShellServiceExtension() : TableExtension("shell") {
    // The argument is named "path" but goes on unchanged as an address, unlike "open_path", which
    // converts its argument to a file URI.
    command("open", [](ExtensionCall& call) {
      auto target = text_argument(call.arguments, "path");
      if (!target) return call.reply.reject(missing_argument_text("shell", "open", "path"));
      launch(std::move(call.reply), *target);
    });
  }
};

}  // namespace

std::unique_ptr<Extension> make_opener_extension() { return std::make_unique<OpenerExtension>(); }
std::unique_ptr<Extension> make_shell_service_extension() { return std::make_unique<ShellServiceExtension>(); }

}  // namespace kelvane::shell
