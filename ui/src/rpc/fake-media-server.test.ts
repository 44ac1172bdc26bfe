// The page's side of the protocol against the fake media server of tests/fake-service, run as a process of
// its own: the two ends share only the schema.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { afterEach, describe, expect, it } from 'vitest'
import { WebSocket } from 'ws'
import { FbRpcError } from './errors'
import { CreateProducerPlainTransportRequestT, Method, ProduceRequestT, ProducerClosedRequestT } from './generated'
import { connectRpcSocket, type RpcConnection } from './socket'

const WAIT_MS = 10000
const cli = fileURLToPath(new URL('../../../tests/fake-service/media-server-cli.js', import.meta.url))

type Entry = Record<string, unknown> & { event: string }

class FakeMediaServer {
  private readonly entries: Entry[] = []
  private readonly waiters: Array<() => void> = []
  private errors = ''

  private constructor(private readonly child: ChildProcessWithoutNullStreams) {
    // Shown when a wait fails: a server that could not start says why (for example, packages of
    // tests/fake-service not installed: scripts/setup installs them).
    child.stderr.on('data', (chunk: Buffer) => (this.errors += chunk.toString()))
    child.once('exit', () => {
      for (const wake of this.waiters.splice(0)) wake()
    })
    createInterface({ input: child.stdout }).on('line', (line) => {
      this.entries.push(JSON.parse(line) as Entry)
      for (const wake of this.waiters.splice(0)) wake()
    })
  }

  static async start(args: string[]): Promise<FakeMediaServer> {
    const server = new FakeMediaServer(spawn(process.execPath, [cli, ...args], { stdio: 'pipe' }))
    running.push(server)
    await server.waitFor((entry) => entry.event === 'listening')
    return server
  }

  get url(): string {
    return String(this.entries.find((entry) => entry.event === 'listening')?.url)
  }

  send(command: object): void {
    this.child.stdin.write(JSON.stringify(command) + '\n')
  }

  /** The first log entry (seen or to come) that matches. */
  async waitFor(match: (entry: Entry) => boolean): Promise<Entry> {
    const deadline = Date.now() + WAIT_MS
    for (;;) {
      const found = this.entries.find(match)
      if (found) return found
      const left = deadline - Date.now()
      if (left <= 0 || this.child.exitCode !== null) {
        throw new Error(
          `no matching entry within ${WAIT_MS} ms; seen: ${JSON.stringify(this.entries)}; standard error: ${this.errors}`,
        )
      }
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, left)
        this.waiters.push(() => (clearTimeout(timer), resolve()))
      })
    }
  }

  stop(): Promise<void> {
    return new Promise((resolve) => {
      if (this.child.exitCode !== null) return resolve()
      const timer = setTimeout(() => this.child.kill('SIGKILL'), WAIT_MS)
      this.child.once('exit', () => (clearTimeout(timer), resolve()))
      this.child.stdin.end()
    })
  }
}

const running: FakeMediaServer[] = []
afterEach(async () => {
  await Promise.all(running.splice(0).map((server) => server.stop()))
})

async function until<T>(read: () => T | undefined): Promise<T> {
  const deadline = Date.now() + WAIT_MS
  for (;;) {
    const value = read()
    if (value !== undefined) return value
    if (Date.now() > deadline) throw new Error(`nothing within ${WAIT_MS} ms`)
    await new Promise((resolve) => setTimeout(resolve, 10))
  }
}

describe('the fake media server', () => {
  it('answers the going-live requests, takes ProducerClosed and pushes what a live stream gets', async () => {
    const transports = {
      video: { ip: '127.0.0.1', port: 41000, rtcpPort: 41001 },
      audio: { ip: '127.0.0.1', port: 41002, rtcpPort: 41003 },
    }
    const server = await FakeMediaServer.start(['--token', 'secret', '--transports', JSON.stringify(transports)])
    const closed: string[] = []
    const { rpc, close }: RpcConnection = await connectRpcSocket(
      `${server.url}?v=0.7.6&auth=`,
      'secret',
      () => closed.push('closed'),
      WebSocket,
    )
    expect(await server.waitFor((entry) => entry.event === 'connected')).toMatchObject({ version: '0.7.6', auth: 'secret' })

    const video = await rpc.request(Method.CreateProducerPlainTransport, new CreateProducerPlainTransportRequestT('video'))
    const audio = await rpc.request(Method.CreateProducerPlainTransport, new CreateProducerPlainTransportRequestT('audio'))
    expect([video?.ip(), video?.port(), video?.rtcpPort(), audio?.port(), audio?.rtcpPort()]).toEqual([
      '127.0.0.1', 41000, 41001, 41002, 41003,
    ])
    const producer = await rpc.request(Method.Produce, new ProduceRequestT('video', '{"codecs":[]}', 'private'))
    expect(producer?.id()).toMatch(/^producer-video-/)
    expect(await server.waitFor((entry) => entry.method === 'Produce')).toMatchObject({
      event: 'request',
      fields: { kind: 'video', rtpParameters: '{"codecs":[]}', access: 'private' },
    })

    const unknownKind = await rpc
      .request(Method.CreateProducerPlainTransport, new CreateProducerPlainTransportRequestT('screen'))
      .catch((error: unknown) => error)
    expect(unknownKind).toBeInstanceOf(FbRpcError)
    expect(unknownKind).toMatchObject({ code: 1007, message: 'Unknown kind screen' })

    const heard: unknown[] = []
    rpc.registerHandler(Method.ViewerCount, (request) => {
      heard.push(['viewers', request.count()])
    })
    rpc.registerHandler(Method.ChatMessage, (request) => {
      heard.push(['chat', request.id(), request.userId(), request.name(), request.body(), request.sentAt()])
    })
    rpc.registerHandler(Method.ChatDeleted, (request) => {
      heard.push(['deleted', request.unpack().ids])
    })
    rpc.registerHandler(Method.StreamEnded, () => {
      heard.push(['ended'])
    })
    server.send({ push: 'ViewerCount', count: 4 })
    server.send({ push: 'ChatMessage', id: '18446744073709551615', userId: 7, name: 'Ann', body: 'hi', sentAt: '1700000000000' })
    server.send({ push: 'ChatMessage', id: '2', userId: 8, sentAt: '1' })
    server.send({ push: 'ChatDeleted', ids: ['1', '18446744073709551615'] })
    server.send({ push: 'ChatDeleted', ids: [] })
    server.send({ push: 'StreamEnded', asRequest: true })
    await until(() => (heard.length === 6 ? heard : undefined))
    expect(heard).toEqual([
      ['viewers', 4],
      ['chat', 18446744073709551615n, 7, 'Ann', 'hi', 1700000000000n],
      ['chat', 2n, 8, null, null, 1n],
      ['deleted', [1n, 18446744073709551615n]],
      ['deleted', []],
      ['ended'],
    ])
    // The pushed request was answered with the empty response.
    expect(await server.waitFor((entry) => entry.event === 'response')).toMatchObject({ method: 'StreamEnded', bodyLength: 0 })

    rpc.notify(Method.ProducerClosed, new ProducerClosedRequestT())
    expect(await server.waitFor((entry) => entry.method === 'ProducerClosed')).toMatchObject({ event: 'notification', id: 0 })
    close()
    await until(() => (closed.length > 0 ? closed : undefined))
    expect(closed).toEqual(['closed'])
  })

  it('refuses a wrong token, which the page sees as a failed connection', async () => {
    const server = await FakeMediaServer.start(['--token', 'secret'])
    await expect(connectRpcSocket(`${server.url}?v=1&auth=`, 'wrong', undefined, WebSocket)).rejects.toThrow(
      'WebSocket connection failed (check auth token or server availability)',
    )
    await server.waitFor((entry) => entry.event === 'refused')
  })

  it('drops its connections on command, which closes the page side', async () => {
    const server = await FakeMediaServer.start([])
    let closedCount = 0
    await connectRpcSocket(`${server.url}?auth=`, 'x', () => (closedCount += 1), WebSocket)
    await server.waitFor((entry) => entry.event === 'connected')
    server.send({ drop: true })
    await until(() => (closedCount > 0 ? closedCount : undefined))
    expect(closedCount).toBe(1)
  })
})
