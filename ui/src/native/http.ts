// The page's HTTP client. Requests leave through the shell (libcurl), never through the web view, and only
// to the addresses the permission table's HTTP scope allows; anything else rejects before a connection.
// No time-out of its own, no retries. Every finished request is let go in the shell: its body is taken
// with the reply.
import { invokeExtension } from './extension'

export interface HttpRequestInit {
  method?: string
  headers?: Record<string, string>
  body?: string
  signal?: AbortSignal
}

interface SendAnswer {
  status: number
  statusText: string
  url: string
  headers: [string, string][]
}

// The reply as the page's REST code reads it: status, ok, headers and a body that can be read once (a
// clone reads its own copy).
export class NativeResponse {
  readonly status: number
  readonly statusText: string
  readonly ok: boolean
  readonly url: string
  readonly headers: Headers
  private readonly body: () => Promise<string>
  private bodyUsed = false

  constructor(answer: SendAnswer, body: () => Promise<string>) {
    this.status = answer.status
    this.statusText = answer.statusText
    this.ok = answer.status >= 200 && answer.status < 300
    this.url = answer.url
    this.headers = new Headers(answer.headers)
    this.body = memoise(body)
  }

  clone(): NativeResponse {
    if (this.bodyUsed) throw new TypeError('Response body is already used')
    const answer = { status: this.status, statusText: this.statusText, url: this.url, headers: [...this.headers] }
    return new NativeResponse(answer as SendAnswer, this.body)
  }

  async text(): Promise<string> {
    if (this.bodyUsed) throw new TypeError('Response body is already used')
    this.bodyUsed = true
    return this.body()
  }

  async json<T = unknown>(): Promise<T> {
    return JSON.parse(await this.text()) as T
  }
}

function memoise(read: () => Promise<string>): () => Promise<string> {
  let pending: Promise<string> | undefined
  return () => (pending ??= read())
}

export async function fetch(url: string, init: HttpRequestInit = {}): Promise<NativeResponse> {
  if (init.signal?.aborted) throw new DOMException('Request cancelled', 'AbortError')
  const rid = await invokeExtension<number>('http', 'fetch', {
    clientConfig: { method: init.method ?? 'GET', url, headers: Object.entries(init.headers ?? {}), body: init.body ?? null },
  })
  const cancel = () => void invokeExtension('http', 'fetch_cancel', { rid }).catch(() => {})
  init.signal?.addEventListener('abort', cancel, { once: true })
  try {
    const answer = await invokeExtension<SendAnswer & { rid: number }>('http', 'fetch_send', { rid })
    // The shell holds a reply until its body is read. The body is fetched at once, whether or not the caller
    // reads it, so that no reply stays behind (the service's replies are small JSON).
    const body = invokeExtension<string>('http', 'fetch_read_body', { rid: answer.rid })
    body.catch(() => {})
    return new NativeResponse(answer, () => body)
  } finally {
    init.signal?.removeEventListener('abort', cancel)
  }
}
