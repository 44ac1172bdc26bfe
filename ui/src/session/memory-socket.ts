// An in-memory WebSocket for the page's tests (only tests import this file). The page's real socket binding
// and engine run over it; the far end of each socket is a second real engine that the test serves, so what
// crosses is real frames, delivered a turn later as a socket would.
import { FbRpc } from '../rpc/fb-rpc'
import { methodMap, type PageMethodMap } from '../rpc/tables'
import type { RpcWebSocket } from '../rpc/socket'

export class MemorySocket implements RpcWebSocket {
  binaryType = 'blob'
  onopen: RpcWebSocket['onopen'] = null
  onmessage: RpcWebSocket['onmessage'] = null
  onerror: RpcWebSocket['onerror'] = null
  onclose: RpcWebSocket['onclose'] = null
  readonly server = new FbRpc<PageMethodMap>(methodMap)
  state: 'connecting' | 'open' | 'closed' = 'connecting'
  closedBy: 'client' | 'server' | null = null

  constructor(readonly url: string) {
    this.server.registerToTransportCallback((frame) => {
      const copy = frame.slice()
      queueMicrotask(() => {
        if (this.state === 'open') this.onmessage?.({ data: copy.buffer })
      })
    })
  }

  /** The server accepts the connection. */
  open(): void {
    if (this.state !== 'connecting') return
    this.state = 'open'
    this.onopen?.({})
  }

  /** The server refuses the connection (a bad token, nobody listening): error, then close. */
  refuse(): void {
    if (this.state !== 'connecting') return
    this.state = 'closed'
    this.closedBy = 'server'
    this.onerror?.({})
    this.onclose?.({})
  }

  /** The server drops an open connection. */
  drop(): void {
    if (this.state === 'closed') return
    this.state = 'closed'
    this.closedBy = 'server'
    this.server.clean('dropped')
    queueMicrotask(() => this.onclose?.({}))
  }

  send(data: Uint8Array): void {
    if (this.state !== 'open') return
    const copy = data.slice()
    queueMicrotask(() => this.server.fromTransport(copy))
  }

  close(): void {
    if (this.state === 'closed') return
    const wasConnecting = this.state === 'connecting'
    this.state = 'closed'
    this.closedBy = 'client'
    this.server.clean('closed')
    queueMicrotask(() => {
      if (wasConnecting) this.onerror?.({})
      this.onclose?.({})
    })
  }
}

/** Every socket the page opens, in order; `onCreate` decides how the server meets each one. */
export class MemorySocketHub {
  readonly sockets: MemorySocket[] = []
  onCreate: (socket: MemorySocket) => void = (socket) => queueMicrotask(() => socket.open())

  /** A constructor to stand in for the global WebSocket. */
  get constructorFn(): new (url: string) => MemorySocket {
    // eslint-disable-next-line @typescript-eslint/no-this-alias
    const hub = this
    return class extends MemorySocket {
      constructor(url: string) {
        super(url)
        hub.sockets.push(this)
        hub.onCreate(this)
      }
    }
  }

  last(): MemorySocket {
    const socket = this.sockets[this.sockets.length - 1]
    if (socket === undefined) throw new Error('no socket was opened')
    return socket
  }
}

/** Lets queued promise callbacks and socket deliveries run (no timers). */
export async function flush(): Promise<void> {
  for (let round = 0; round < 30; round += 1) {
    await Promise.resolve()
  }
}
