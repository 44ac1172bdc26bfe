// The page's REST client and the helpers every screen uses.
// Interface fixed for every screen; the page-frame work completes the bodies (426 path and the rest).
import type { NativeResponse } from '../native/http'

export type ApiResponse = NativeResponse

// method: an HTTP method; path: relative to "/api/" ("user", "autopost/posts/" + id); body: any JSON value;
// token: the session token. Resolves with the reply whatever its status; rejects when the request cannot be
// made (refused by the shell's scope, no connection, TLS failure).
export function apiRequest(method: string, path: string, body?: unknown, token?: string): Promise<ApiResponse> {
  return Promise.reject(new Error(`apiRequest ${method} ${path}: not available yet`))
}

// The application version, "0.0.0" when the shell cannot tell it; one pending answer for the page's life.
export function getAppVersion(): Promise<string> {
  return Promise.resolve('0.0.0')
}

// Hands an address or a path to the system's handler; rejects on failure.
export function openExternal(target: string): Promise<void> {
  return Promise.reject(new Error(`openExternal ${target}: not available yet`))
}
