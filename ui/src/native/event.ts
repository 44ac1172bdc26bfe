// Events from the native side: "clip-export-progress" from the program's commands, and the window's own
// events, which the shell emits under these names.
export { listen, type NativeEvent, type UnlistenFn } from './bridge'

// Payload: true when the window gained the focus, false when it lost it.
export const WINDOW_FOCUS_CHANGED = 'window-focus-changed'
// Payload: null. The window closes after the listeners have run.
export const WINDOW_CLOSE_REQUESTED = 'window-close-requested'
