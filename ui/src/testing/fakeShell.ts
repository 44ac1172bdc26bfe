// A stand-in for the program's shell behind the page's bridge (window.__KELVANE__), for page tests: the
// page's own native modules run unchanged above it. It keeps store files, seals secrets, answers HTTP
// through a handler the test gives, and delivers events.
import type { NativeEvent } from '../native/bridge'

export interface FakeRequest {
  method: string
  url: string
  headers: Record<string, string>
  body: string | null
}

export interface FakeReply {
  status: number
  body?: string
  headers?: Record<string, string>
}

export interface FakeUpdate {
  version: string
  // What download_and_install reports on its channel, in order.
  events: unknown[]
  // When set, download_and_install rejects with it after the events.
  failure?: unknown
}

type Handler = (args: Record<string, unknown>) => unknown

const SEALED_PREFIX = 'sealed:v1:'

export class FakeShell {
  // What is on disk: file name to its saved keys.
  readonly files = new Map<string, Record<string, unknown>>()
  // Every extension command, in order, as "<extension>|<command>".
  readonly calls: string[] = []
  readonly requests: FakeRequest[] = []
  version: string | Error = '0.7.6'
  serviceSettings = { serviceHost: 'svc.test:8443', sfuWsUrl: 'wss://svc.test:3000', sfuHttpUrl: 'https://svc.test:3000', sfuHostLabel: 'svc.test' }
  folders: Record<string, string | Error> = { video: '/home/streamer/Videos', home: '/home/streamer' }
  http: (request: FakeRequest) => FakeReply | Promise<FakeReply> = () => ({ status: 404, body: '' })
  // Answers of updater|check, one per call (the last one repeats).
  updates: (FakeUpdate | null | Error)[] = [null]
  restarts = 0
  restartFailure: unknown = null
  // A command named here rejects with the given value instead of running.
  readonly failures = new Map<string, unknown>()
  // Store files that cannot be loaded.
  readonly unreadableFiles = new Set<string>()
  // Overrides of single commands.
  readonly handlers = new Map<string, Handler>()

  private openStores = new Map<number, { file: string; data: Record<string, unknown> }>()
  private pendingRequests = new Map<number, FakeRequest>()
  private replies = new Map<number, string>()
  private updateRids = new Map<number, FakeUpdate>()
  private listeners = new Map<number, { event: string; callback: (event: NativeEvent<unknown>) => void }>()
  private nextId = 1

  install(): this {
    window.__KELVANE__ = {
      invoke: (cmd, args = {}) => this.invoke(cmd, args),
      listen: (event, callback) => {
        const id = this.nextId++
        this.listeners.set(id, { event, callback })
        return id
      },
      unlisten: (id) => void this.listeners.delete(id),
    }
    return this
  }

  // HTTP requests the shell still holds: made and not answered, or answered with a body nobody read.
  heldRequests(): number {
    return this.pendingRequests.size + this.replies.size
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((l) => l.event === event).length
  }

  emit(event: string, payload: unknown): void {
    for (const listener of [...this.listeners.values()]) if (listener.event === event) listener.callback({ event, payload })
  }

  static sealed(value: string): string {
    return SEALED_PREFIX + btoa(value)
  }

  private async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const name = cmd.replace(/^plugin:/, '')
    this.calls.push(name)
    // Answers arrive later than the call, as from the real shell.
    await Promise.resolve()
    if (this.failures.has(name)) throw this.failures.get(name)
    const handler = this.handlers.get(name) ?? this.builtIn(name)
    if (!handler) throw `Command ${cmd} not found`
    return handler(args)
  }

  private builtIn(name: string): Handler | undefined {
    const store = (args: Record<string, unknown>) => {
      const open = this.openStores.get(args.rid as number)
      if (!open) throw 'unknown store'
      return open
    }
    const table: Record<string, Handler> = {
      'app|version': () => {
        if (this.version instanceof Error) throw this.version.message
        return this.version
      },
      'app|service_settings': () => ({ ...this.serviceSettings }),
      'path|resolve_directory': ({ directory }) => {
        const folder = this.folders[directory as string]
        if (folder === undefined || folder instanceof Error) throw folder?.message ?? 'unknown folder'
        return folder
      },
      'store|load': ({ path }) => {
        if (this.unreadableFiles.has(path as string)) throw `${path as string} is not a store`
        const rid = this.nextId++
        this.openStores.set(rid, { file: path as string, data: structuredClone(this.files.get(path as string) ?? {}) })
        return rid
      },
      'store|get': (args) => {
        const { data } = store(args)
        const key = args.key as string
        return key in data ? [structuredClone(data[key]), true] : [null, false]
      },
      'store|set': (args) => {
        store(args).data[args.key as string] = structuredClone(args.value)
        return null
      },
      'store|delete': (args) => {
        const { data } = store(args)
        const had = (args.key as string) in data
        delete data[args.key as string]
        return had
      },
      'store|save': (args) => {
        const { file, data } = store(args)
        this.files.set(file, structuredClone(data))
        return null
      },
      'secret|seal': ({ value }) => FakeShell.sealed(value as string),
      'secret|unseal': ({ stored }) => {
        const text = stored as string
        return text.startsWith(SEALED_PREFIX) ? atob(text.slice(SEALED_PREFIX.length)) : text
      },
      'secret|is_sealed': ({ stored }) => (stored as string).startsWith(SEALED_PREFIX),
      'http|fetch': ({ clientConfig }) => {
        const config = clientConfig as { method: string; url: string; headers: [string, string][]; body: string | null }
        const rid = this.nextId++
        this.pendingRequests.set(rid, { method: config.method, url: config.url, headers: Object.fromEntries(config.headers), body: config.body })
        return rid
      },
      'http|fetch_send': async ({ rid }) => {
        const request = this.pendingRequests.get(rid as number)!
        this.requests.push(request)
        const reply = await this.http(request)
        this.pendingRequests.delete(rid as number)
        this.replies.set(rid as number, reply.body ?? '')
        return { status: reply.status, statusText: '', url: request.url, headers: Object.entries(reply.headers ?? {}), rid }
      },
      // As in the shell, a body is read once and its request is then let go.
      'http|fetch_read_body': ({ rid }) => {
        const body = this.replies.get(rid as number)
        if (body === undefined) throw `no reply body for request ${rid as number}`
        this.replies.delete(rid as number)
        return body
      },
      'http|fetch_cancel': ({ rid }) => {
        this.pendingRequests.delete(rid as number)
        this.replies.delete(rid as number)
        return null
      },
      'shell|open': () => null,
      'updater|check': () => {
        const answer = this.updates.length > 1 ? this.updates.shift()! : this.updates[0]
        if (answer instanceof Error) throw answer.message
        if (!answer) return null
        const rid = this.nextId++
        this.updateRids.set(rid, answer)
        return { rid, version: answer.version, currentVersion: '0.7.6' }
      },
      'updater|download_and_install': ({ rid, channel }) => {
        const update = this.updateRids.get(rid as number)!
        for (const event of update.events) this.emit(channel as string, event)
        if (update.failure !== undefined) throw update.failure
        return null
      },
      'process|restart': () => {
        this.restarts += 1
        if (this.restartFailure !== null) throw this.restartFailure
        return null
      },
    }
    return table[name]
  }
}

// JSON reply helper.
export function json(status: number, body: unknown): FakeReply {
  return { status, body: JSON.stringify(body), headers: { 'content-type': 'application/json' } }
}
