// The page's end of the bridge, added to every page at document start before the page's own scripts:
// window.__KELVANE__.invoke(cmd, args) answers once with the value or rejects with the plain text;
// listen/unlisten for the native side's events.
#pragma once

namespace kelvane::shell {

inline constexpr const char* page_bridge_script = R"JS(
(() => {
  if (window.__KELVANE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvane;
  const listeners = new Map();
  let nextListener = 1;
  Object.defineProperty(window, '__KELVANE__', {
    value: Object.freeze({
      invoke(cmd, args) {
        if (!handler) return Promise.reject('the native bridge is not available');
        let message;
        try {
          message = JSON.stringify({ cmd, args: args === undefined ? {} : args });
        } catch (error) {
          return Promise.reject(String(error));
        }
        return handler.postMessage(message).then((reply) => {
          const envelope = JSON.parse(reply);
          if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok;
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

}  // namespace kelvane::shell
