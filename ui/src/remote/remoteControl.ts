// Remote control over the media server's events socket: assistants start and stop the stream.
//
// The socket is kept up while the user is signed in, with back-off between failed attempts. Every stop
// increments the epoch; an attempt, a close notice or a timer of an earlier epoch does nothing, so at most
// one connection is live and at most one attempt is scheduled. The session token goes into the socket's
// address and is never written to a log line.
import { apiRequest, getAppVersion } from '../api/client'
import { isPermissionGranted, requestPermission, sendNotification } from '../native/notification'
import { Method, connectRpcSocket, type FbRpc, type PageMethodMap } from '../rpc'
import { loadSfuConfig, useSettingsStore } from '../stores/settings'
import { useUserStore } from '../stores/user'

export interface RemoteHooks {
  onUnauthorized: () => Promise<void> | void
  openStartView: () => Promise<void> | void
}

// requestId: the empty text when absent; requestedBy: "An AI assistant" when absent or empty.
export interface RemoteStartCommand {
  requestId: string
  access: 'public' | 'private'
  requestedBy: string
}

export interface RemoteStopCommand {
  requestId: string
  requestedBy: string
}

export interface StartViewHandle {
  start: (command: RemoteStartCommand) => Promise<unknown>
  stop: (command: RemoteStopCommand) => Promise<unknown>
}

const TAG = '[remote]'
const BACKOFF_BASE_MS = 1000
const BACKOFF_CAP_MS = 30_000
const PENDING_START_GIVE_UP_MS = 5000
const DEFAULT_REQUESTER = 'An AI assistant'

let running = false
let epoch = 0
let attempt = 0
let reconnectTimer: ReturnType<typeof setTimeout> | null = null
let closeEvents: (() => void) | null = null
let hooks: RemoteHooks | null = null
let startView: StartViewHandle | null = null
let pendingStart: { cmd: RemoteStartCommand; timer: ReturnType<typeof setTimeout> } | null = null

export function startRemoteControl(newHooks: RemoteHooks): void {
  hooks = newHooks
  if (running) {
    return
  }
  running = true
  attempt = 0
  void connect()
}

export function stopRemoteControl(): void {
  running = false
  epoch += 1
  if (reconnectTimer !== null) {
    clearTimeout(reconnectTimer)
    reconnectTimer = null
  }
  if (pendingStart !== null) {
    clearTimeout(pendingStart.timer)
    pendingStart = null
  }
  const close = closeEvents
  closeEvents = null
  if (close !== null) {
    try {
      close()
    } catch {
      // A socket that cannot be closed is gone for us either way.
    }
  }
}

export function setStartViewHandle(handle: StartViewHandle | null): void {
  startView = handle
  if (handle === null || pendingStart === null) {
    return
  }
  const { cmd, timer } = pendingStart
  clearTimeout(timer)
  pendingStart = null
  handOverStart(handle, cmd)
}

export function logRemoteOutcome(command: string, requestId: string, outcome: string): void {
  console.log(`${TAG} ${command} request_id=${requestId === '' ? '-' : requestId} outcome=${outcome}`)
}

// Whether notifications are allowed, asked once per page lifetime; a check that failed is asked again.
let notificationPermission: Promise<boolean> | null = null

export async function notifyDesktop(text: string): Promise<void> {
  try {
    notificationPermission ??= (async () => {
      if (await isPermissionGranted()) {
        return true
      }
      return (await requestPermission()) === 'granted'
    })().catch((error: unknown) => {
      notificationPermission = null
      throw error
    })
    if (!(await notificationPermission)) {
      return
    }
    await sendNotification({ title: 'Kelvane', body: text })
  } catch (error) {
    console.warn(`${TAG} notification failed:`, error)
  }
}

async function connect(): Promise<void> {
  const noted = epoch
  if (!running) {
    return
  }
  const token = useUserStore().sessionHash
  if (!token) {
    return
  }
  let prefix: string | null = null
  try {
    const [servers, version] = await Promise.all([loadSfuConfig(), getAppVersion()])
    prefix = `${servers.sfuWsUrl}/events?v=${encodeURIComponent(version)}&auth=`
    const connection = await connectRpcSocket(prefix, token, () => {
      if (epoch !== noted) {
        return
      }
      closeEvents = null
      console.log(`${TAG} events socket closed; reconnecting.`)
      scheduleReconnect()
    })
    if (epoch !== noted || !running) {
      connection.close()
      return
    }
    closeEvents = connection.close
    attempt = 0
    registerHandlers(connection.rpc)
    console.log(`${TAG} events socket open`)
  } catch {
    if (epoch !== noted) {
      return
    }
    const where = prefix === null ? 'the events socket' : withoutToken(prefix)
    console.warn(`${TAG} could not reach ${where} (attempt ${attempt + 1}); retrying.`)
    const rejected = await tokenRejected(token)
    if (epoch !== noted) {
      return
    }
    if (rejected) {
      console.warn(`${TAG} token rejected by server, logging out`)
      stopRemoteControl()
      try {
        await hooks?.onUnauthorized()
      } catch (error) {
        console.error(`${TAG} signing out failed:`, error)
      }
      return
    }
    scheduleReconnect()
  }
}

// The address as it may be logged: whatever follows "auth=" is the token.
function withoutToken(prefix: string): string {
  const at = prefix.indexOf('auth=')
  return at < 0 ? prefix : `${prefix.slice(0, at + 'auth='.length)}…`
}

// Only a 401 or 403 says the token is no longer accepted; any other answer, and no answer, say nothing.
async function tokenRejected(token: string): Promise<boolean> {
  try {
    const response = await apiRequest('GET', 'user', undefined, token)
    return response.status === 401 || response.status === 403
  } catch {
    return false
  }
}

function scheduleReconnect(): void {
  if (!running || reconnectTimer !== null) {
    return
  }
  const delay = Math.min(BACKOFF_BASE_MS * 2 ** attempt, BACKOFF_CAP_MS)
  attempt += 1
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null
    void connect()
  }, delay)
}

function text(value: string | Uint8Array | null): string {
  if (value === null) return ''
  return typeof value === 'string' ? value : new TextDecoder().decode(value)
}

function registerHandlers(engine: FbRpc<PageMethodMap>): void {
  engine.registerHandler(Method.StartStream, (request) => {
    const requestedBy = text(request.requestedBy())
    const cmd: RemoteStartCommand = {
      requestId: text(request.requestId()),
      access: request.access() === 'private' ? 'private' : 'public',
      requestedBy: requestedBy === '' ? DEFAULT_REQUESTER : requestedBy,
    }
    console.log(`${TAG} StartStream received request_id=${cmd.requestId} access=${cmd.access} by=${cmd.requestedBy}`)
    onStartStream(cmd)
  })
  engine.registerHandler(Method.StopStream, (request) => {
    const requestedBy = text(request.requestedBy())
    const cmd: RemoteStopCommand = {
      requestId: text(request.requestId()),
      requestedBy: requestedBy === '' ? DEFAULT_REQUESTER : requestedBy,
    }
    console.log(`${TAG} StopStream received request_id=${cmd.requestId} by=${cmd.requestedBy}`)
    onStopStream(cmd)
  })
}

function assistantControlAllowed(): boolean {
  return useSettingsStore().allowAssistantControl
}

function failureText(error: unknown): string {
  if (error instanceof Error && error.message) {
    return error.message
  }
  if (typeof error === 'object' && error !== null && 'message' in error && (error as { message: unknown }).message) {
    return String((error as { message: unknown }).message)
  }
  return String(error)
}

function handOverStart(handle: StartViewHandle, cmd: RemoteStartCommand): void {
  let outcome: Promise<unknown>
  try {
    outcome = Promise.resolve(handle.start(cmd))
  } catch (error) {
    outcome = Promise.reject(error)
  }
  outcome.catch((error: unknown) => logRemoteOutcome('StartStream', cmd.requestId, `failed: ${failureText(error)}`))
}

function onStartStream(cmd: RemoteStartCommand): void {
  if (!assistantControlAllowed()) {
    logRemoteOutcome('StartStream', cmd.requestId, 'ignored_setting_off')
    return
  }
  if (startView !== null) {
    handOverStart(startView, cmd)
    return
  }
  if (pendingStart !== null) {
    clearTimeout(pendingStart.timer)
    logRemoteOutcome('StartStream', pendingStart.cmd.requestId, 'failed: superseded')
  }
  const pending = {
    cmd,
    timer: setTimeout(() => {
      if (pendingStart === pending) {
        pendingStart = null
        logRemoteOutcome('StartStream', cmd.requestId, 'failed: start view not ready')
      }
    }, PENDING_START_GIVE_UP_MS),
  }
  pendingStart = pending
  void (async () => {
    try {
      await hooks?.openStartView()
    } catch (error) {
      console.warn(`${TAG} could not open the start view:`, error)
    }
  })()
}

function onStopStream(cmd: RemoteStopCommand): void {
  if (!assistantControlAllowed()) {
    logRemoteOutcome('StopStream', cmd.requestId, 'ignored_setting_off')
    return
  }
  if (startView === null) {
    logRemoteOutcome('StopStream', cmd.requestId, 'ignored_not_live')
    return
  }
  const handle = startView
  let outcome: Promise<unknown>
  try {
    outcome = Promise.resolve(handle.stop(cmd))
  } catch (error) {
    outcome = Promise.reject(error)
  }
  outcome.catch((error: unknown) => logRemoteOutcome('StopStream', cmd.requestId, `failed: ${failureText(error)}`))
}
