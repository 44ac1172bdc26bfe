// Under WebDriver automation, which the shell allows only in a test run, the end-to-end tests reach the
// streaming session of the page's own bundle, so that they can drive it in the real window without a screen
// in between. A script that the driver runs in the page can do whatever the page can already; this adds no
// reach, only a name to find the code by.
import { useStreamSession } from './useStreamSession'

declare global {
  interface Window {
    __kelvaneAutomation__?: { useStreamSession: typeof useStreamSession }
  }
}

if (typeof navigator !== 'undefined' && navigator.webdriver === true) {
  window.__kelvaneAutomation__ = { useStreamSession }
}
