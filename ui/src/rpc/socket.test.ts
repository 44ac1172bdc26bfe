import type { AddressInfo } from 'node:net'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { WebSocket, WebSocketServer, type RawData } from 'ws'
import { FbRpc } from './fb-rpc'
import { FrameType, decodeMessage, encodeMessage } from './frame'
import { Method, ProduceRequestT, ProduceResponseT, ProducerClosedRequestT, ViewerCountRequestT } from './generated'
import { connectRpcSocket, type RpcConnection } from './socket'
import { Tables, methodMap } from './tables'
import { packed } from './test-support'

const WAIT_MS = 10000

interface Server {
  prefix: string
  /** Resolves with the next binary frame a client sends. */
  nextFrame(): Promise<Uint8Array>
  /** The server side of the first connection. */
  connection(): Promise<WebSocket>
  paths: string[]
  close(): Promise<void>
}

const servers: Server[] = []
afterEach(async () => {
  await Promise.all(servers.splice(0).map((server) => server.close()))
})

async function startServer(options: { refuse?: boolean } = {}): Promise<Server> {
  const wss = new WebSocketServer({
    host: '127.0.0.1',
    port: 0,
    verifyClient: (_info, done) => done(!options.refuse, 401, 'Unauthorized'),
  })
  await new Promise((resolve) => wss.once('listening', resolve))
  const frames: Uint8Array[] = []
  const waiting: Array<(frame: Uint8Array) => void> = []
  const paths: string[] = []
  const firstConnection = new Promise<WebSocket>((resolve) => {
    wss.on('connection', (socket, request) => {
      paths.push(request.url ?? '')
      socket.on('message', (data: RawData, isBinary) => {
        if (!isBinary) return
        const frame = new Uint8Array(data as Buffer)
        const waiter = waiting.shift()
        if (waiter) waiter(frame)
        else frames.push(frame)
      })
      resolve(socket)
    })
  })
  const server: Server = {
    prefix: `ws://127.0.0.1:${(wss.address() as AddressInfo).port}/signal?v=0.7.6&auth=`,
    nextFrame: () =>
      withTimeout(
        new Promise<Uint8Array>((resolve) => {
          const frame = frames.shift()
          if (frame) resolve(frame)
          else waiting.push(resolve)
        }),
        'a frame from the client',
      ),
    connection: () => withTimeout(firstConnection, 'a connection'),
    paths,
    close: () =>
      new Promise<void>((resolve) => {
        for (const client of wss.clients) client.terminate()
        wss.close(() => resolve())
      }),
  }
  servers.push(server)
  return server
}

function withTimeout<T>(promise: Promise<T>, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${WAIT_MS} ms`)), WAIT_MS)
    promise.then(
      (value) => (clearTimeout(timer), resolve(value)),
      (error: unknown) => (clearTimeout(timer), reject(error)),
    )
  })
}

describe('connectRpcSocket over a real WebSocket', () => {
  it('opens the socket at prefix + token and exchanges frames both ways', async () => {
    const server = await startServer()
    const connection: RpcConnection = await withTimeout(
      connectRpcSocket(server.prefix, 'tok.en-1', undefined, WebSocket),
      'open socket',
    )
    const socket = await server.connection()
    expect(server.paths).toEqual(['/signal?v=0.7.6&auth=tok.en-1'])

    // Page to server: a request, answered by the server.
    const response = connection.rpc.request(Method.Produce, new ProduceRequestT('video', '{}', 'public'))
    const request = decodeMessage(await server.nextFrame())
    expect(request).toMatchObject({ type: FrameType.Request, method: Method.Produce })
    expect(Tables.ProduceRequest.read(request.body).kind()).toBe('video')
    socket.send(encodeMessage(FrameType.Response, request.id, Method.Produce, packed(new ProduceResponseT('prod-1'))))
    expect((await withTimeout(response, 'response'))?.id()).toBe('prod-1')

    // Server to page: a text message is no frame and is dropped; a request gets the empty response.
    const counts: number[] = []
    connection.rpc.registerHandler(Method.ViewerCount, (viewers) => {
      counts.push(viewers.count())
    })
    socket.send('not a frame')
    socket.send(encodeMessage(FrameType.Request, 555, Method.ViewerCount, packed(new ViewerCountRequestT(12))))
    expect([...(await server.nextFrame())]).toEqual([...encodeMessage(FrameType.Response, 555, Method.ViewerCount, new Uint8Array(0))])
    expect(counts).toEqual([12])

    connection.rpc.notify(Method.ProducerClosed, new ProducerClosedRequestT())
    expect(decodeMessage(await server.nextFrame())).toMatchObject({ type: FrameType.Notification, id: 0, method: 7 })
    connection.close()
  })

  it('cleans the engine with "WebSocket closed" and then calls onClose once when the server closes', async () => {
    const server = await startServer()
    let cleanedBeforeOnClose: boolean | undefined
    let connection: RpcConnection | undefined
    let clean: ReturnType<typeof vi.spyOn> | undefined
    const closed = new Promise<void>((resolve) => {
      const onClose = vi.fn(() => {
        cleanedBeforeOnClose = clean?.mock.calls.length === 1
        resolve()
      })
      void connectRpcSocket(server.prefix, 't', onClose, WebSocket).then((opened) => {
        connection = opened
        clean = vi.spyOn(opened.rpc, 'clean')
      })
    })
    const socket = await server.connection()
    await vi.waitFor(() => expect(connection).toBeDefined(), { timeout: WAIT_MS })
    const pending = connection!.rpc.request(Method.Produce, new ProduceRequestT('audio')).catch((error: unknown) => error)
    await server.nextFrame()
    socket.close(1001, 'going away')
    await withTimeout(closed, 'onClose')
    expect(cleanedBeforeOnClose).toBe(true)
    expect(clean?.mock.calls).toEqual([['WebSocket closed']])
    expect(await pending).toMatchObject({ code: 1004, message: 'Internal error', errorMessage: 'WebSocket closed' })
  })

  it('calls onClose after the page closes the socket itself', async () => {
    const server = await startServer()
    const onClose = vi.fn()
    const connection = await withTimeout(connectRpcSocket(server.prefix, 't', onClose, WebSocket), 'open socket')
    connection.close()
    await vi.waitFor(() => expect(onClose).toHaveBeenCalledOnce(), { timeout: WAIT_MS })
  })

  it.each([
    { name: 'a server that refuses the upgrade', address: async () => (await startServer({ refuse: true })).prefix },
    {
      name: 'a port where nobody listens',
      address: async () => {
        const server = await startServer()
        await server.close()
        return server.prefix
      },
    },
    // The socket's constructor throws for these.
    { name: 'an empty address', address: async () => '' },
    { name: 'an address that is no WebSocket address', address: async () => 'ftp://127.0.0.1/signal?auth=' },
  ])('rejects with the connection-failed text and calls no onClose: $name', async ({ address }) => {
    const prefix = await address()
    const onClose = vi.fn()
    await expect(withTimeout(connectRpcSocket(prefix, 'bad', onClose, WebSocket), 'failure')).rejects.toThrow(
      /^WebSocket connection failed \(check auth token or server availability\)$/,
    )
    await new Promise((resolve) => setTimeout(resolve, 100))
    expect(onClose).not.toHaveBeenCalled()
  })

  it('gives each socket an engine of its own over the page method map', async () => {
    const server = await startServer()
    const [a, b] = await withTimeout(
      Promise.all([connectRpcSocket(server.prefix, 'a', undefined, WebSocket), connectRpcSocket(server.prefix, 'b', undefined, WebSocket)]),
      'two sockets',
    )
    expect(a.rpc).toBeInstanceOf(FbRpc)
    expect(a.rpc).not.toBe(b.rpc)
    expect(a.rpc.schema).toBe(methodMap)
    a.close()
    b.close()
  })
})
