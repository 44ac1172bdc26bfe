import { FbRpc } from './fb-rpc'
import { methodMap, type PageMethodMap } from './tables'

export const CONNECTION_FAILED_MESSAGE = 'WebSocket connection failed (check auth token or server availability)'
export const SOCKET_CLOSED_REASON = 'WebSocket closed'

// Event handlers are declared with method syntax so that any WebSocket whose handlers take a richer
// event type (the web view's own, or a Node implementation's) fits.
type SocketEventHandler<Event> = { handle(event: Event): void }['handle']

/** The part of a WebSocket that the RPC binding uses. */
export interface RpcWebSocket {
  binaryType: string
  onopen: SocketEventHandler<unknown> | null
  onmessage: SocketEventHandler<{ data: unknown }> | null
  onerror: SocketEventHandler<unknown> | null
  onclose: SocketEventHandler<unknown> | null
  send(data: Uint8Array): void
  close(): void
}

export type RpcWebSocketConstructor = new (url: string) => RpcWebSocket

export interface RpcConnection {
  rpc: FbRpc<PageMethodMap>
  /** Closes the socket; the engine is then cleaned and `onClose` runs. */
  close: () => void
}

/**
 * Opens a media-server socket at `urlPrefix` followed by `token` (the prefix ends in "auth=") and binds
 * a new engine to it. Resolves once the socket is open; rejects with the connection-failed text when it
 * cannot be opened. `onClose` runs after the engine is cleaned, and only for a socket that had opened.
 * There is no time limit of its own and no reconnection: callers decide.
 */
export function connectRpcSocket(
  urlPrefix: string,
  token: string,
  onClose?: () => void,
  WebSocketImpl: RpcWebSocketConstructor = globalThis.WebSocket,
): Promise<RpcConnection> {
  return new Promise<RpcConnection>((resolve, reject) => {
    const rpc = new FbRpc(methodMap)
    let opened = false
    let socket: RpcWebSocket
    try {
      socket = new WebSocketImpl(urlPrefix + token)
    } catch (error) {
      // An address the socket refuses outright (empty, not ws/wss, bad syntax) fails like one that is out of reach.
      reject(new Error(CONNECTION_FAILED_MESSAGE, { cause: error }))
      return
    }
    socket.binaryType = 'arraybuffer'
    const close = (): void => socket.close()

    socket.onopen = () => {
      opened = true
      rpc.registerToTransportCallback((frame) => socket.send(frame))
      socket.onmessage = (event) => {
        const frame = frameBytes(event.data)
        if (frame !== undefined) {
          rpc.fromTransport(frame)
        }
      }
      resolve({ rpc, close })
    }
    socket.onerror = () => {
      // Settled already when the socket had opened; then only the close that follows matters.
      reject(new Error(CONNECTION_FAILED_MESSAGE))
    }
    socket.onclose = () => {
      rpc.clean(SOCKET_CLOSED_REASON)
      if (!opened) {
        // A socket may close without an error event first; the caller must still hear of the failure.
        reject(new Error(CONNECTION_FAILED_MESSAGE))
        return
      }
      onClose?.()
    }
  })
}

// Binary messages arrive as ArrayBuffer; text messages are not part of the protocol and are dropped.
function frameBytes(data: unknown): Uint8Array | undefined {
  // Checked by tag rather than instanceof: the socket implementation may come from another realm.
  if (Object.prototype.toString.call(data) === '[object ArrayBuffer]') {
    return new Uint8Array(data as ArrayBuffer)
  }
  if (ArrayBuffer.isView(data)) {
    return new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
  }
  return undefined
}
