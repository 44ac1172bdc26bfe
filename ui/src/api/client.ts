// The page's REST client and the helpers every screen uses.
import { getVersion } from '../native/app'
import { fetch, type HttpRequestInit, type NativeResponse } from '../native/http'
import { open } from '../native/shell'
import { serviceSettings } from '../app/serviceSettings'
import { reportUpdateRequired } from '../app/updateRequired'
import { markUnsupported } from '../stores/updates'

export type ApiResponse = NativeResponse

const UPGRADE_REQUIRED = 426

// method: an HTTP method; path: relative to "/api/" ("user", "autopost/posts/" + id); body: any JSON value;
// token: the session token. Resolves with the reply whatever its status; rejects when the request cannot be
// made (refused by the shell's scope, no connection, TLS failure).
export async function apiRequest(method: string, path: string, body?: unknown, token?: string): Promise<ApiResponse> {
  const { serviceHost } = await serviceSettings()
  const headers: Record<string, string> = { Accept: 'application/json', 'X-App-Version': await getAppVersion() }
  const init: HttpRequestInit = { method, headers }
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json'
    init.body = JSON.stringify(body)
  }
  if (token) headers.Authorization = `Bearer ${token}`

  const response = await fetch(`https://${serviceHost}/api/${path}`, init)
  if (response.status === UPGRADE_REQUIRED) {
    markUnsupported(await refusalMessage(response))
    // The reply still goes back to the caller whatever became of the navigation.
    await reportUpdateRequired()
  }
  return response
}

// The service's reason for refusing this version, read from a copy so that the caller can still read the body.
async function refusalMessage(response: ApiResponse): Promise<string | undefined> {
  try {
    const body = await response.clone().json<{ message?: unknown } | null>()
    return typeof body?.message === 'string' ? body.message : undefined
  } catch {
    return undefined
  }
}

let version: Promise<string> | undefined

// The application version, "0.0.0" when the shell cannot tell it; one pending answer for the page's life.
export function getAppVersion(): Promise<string> {
  version ??= getVersion().then(
    (answer) => (typeof answer === 'string' && answer !== '' ? answer : '0.0.0'),
    () => '0.0.0',
  )
  return version
}

// Hands an address or a path to the system's handler; rejects on failure.
export function openExternal(target: string): Promise<void> {
  return open(target)
}
