// The page's end of the bridge, added to every page at document start before the page's own scripts:
// window.__KELVANE__.invoke(cmd, args) answers once with the value or rejects with the plain text;
// listen/unlisten for the native side's events.
// The message handler answers every frame of the view, but this script runs in the top document only: every
// call carries the process's bridge key, which the shell checks, so a frame that reaches the handler directly
// is refused. The key lives in this closure; the primordials it uses are taken before the page's scripts run.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::shell {

inline constexpr std::string_view page_bridge_key_placeholder = "@BRIDGE_KEY@";

inline constexpr const char* page_bridge_script = R"JS(
(() => {
  if (window.__KELVANE__) return;
  const key = '@BRIDGE_KEY@';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvane;
  const post = handler ? handler.postMessage.bind(handler) : null;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Function.prototype.call.bind(Object.prototype.hasOwnProperty);
  const listeners = new Map();
  let nextListener = 1;
  Object.defineProperty(window, '__KELVANE__', {
    value: Object.freeze({
      invoke(cmd, args) {
        if (!post) return Promise.reject('the native bridge is not available');
        let message;
        try {
          message = stringify({ cmd, args: args === undefined ? {} : args, key });
        } catch (error) {
          return Promise.reject(String(error));
        }
        return post(message).then((reply) => {
          const envelope = parse(reply);
          if (hasOwn(envelope, 'ok')) return envelope.ok;
          throw envelope.err;
        });
      },
      listen(event, callback) {
        const id = nextListener++;
        listeners.set(id, { event, callback });
        return id;
      },
      unlisten(id) {
        listeners.delete(id);
      },
      dispatch(event, payload) {
        for (const entry of Array.from(listeners.values())) {
          if (entry.event !== event) continue;
          try {
            entry.callback({ event, payload });
          } catch (error) {
            console.error('[bridge] listener of ' + event + ' failed', error);
          }
        }
      },
    }),
    configurable: false,
    writable: false,
  });
})();
)JS";

// The bridge script carrying this process's key (hexadecimal, so it needs no quoting).
inline std::string page_bridge_script_with_key(std::string_view key) {
  std::string script = page_bridge_script;
  script.replace(script.find(page_bridge_key_placeholder), page_bridge_key_placeholder.size(), key);
  return script;
}

}  // namespace kelvane::shell
