// The streaming session over the page's real socket binding and engine, against an in-memory server
// engine; the native commands and the application version are mocked at their modules.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { invoke } from '../native/bridge'
import { getAppVersion } from '../api/client'
import {
  ChatDeletedRequestT,
  ChatMessageRequestT,
  CreateProducerPlainTransportResponseT,
  FbRpc,
  FbRpcError,
  Method,
  ProduceResponseT,
  StreamEndedRequestT,
  ViewerCountRequestT,
  type PageMethodMap,
} from '../rpc'
import { MemorySocketHub, flush, type MemorySocket } from './memory-socket'
import { AUDIO_RTP_PARAMETERS, VIDEO_RTP_PARAMETERS, useStreamSession, type StreamSession } from './useStreamSession'

vi.mock('../native/bridge', () => ({ invoke: vi.fn() }))
vi.mock('../api/client', () => ({ getAppVersion: vi.fn() }))

const invokeMock = vi.mocked(invoke)
const versionMock = vi.mocked(getAppVersion)

interface Deferred<T> {
  promise: Promise<T>
  resolve: (value: T) => void
  reject: (error: unknown) => void
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

const STATUS = { systemAudio: 'system', mic: 'off', notice: null }

type Step = 'transport video' | 'transport audio' | 'produce video' | 'produce audio' | 'start_stream'

let hub: MemorySocketHub
let timeline: string[]
let produced: { kind: string | null; rtpParameters: string | null; access: string | null }[]
// A step listed here waits until the test lets it go (or fails it).
let gates: Partial<Record<Step, Deferred<void>>>
let startStreamAnswer: () => Promise<unknown>
let stopStreamAnswer: () => Promise<unknown>
let events: unknown[][]

function serve(socket: MemorySocket): void {
  const { server } = socket
  server.registerHandler(Method.CreateProducerPlainTransport, (request) => {
    const kind = request.kind() ?? ''
    timeline.push(`transport ${kind}`)
    const answer = new CreateProducerPlainTransportResponseT(
      `transport-${kind}`,
      kind === 'video' ? '127.0.0.2' : '127.0.0.3',
      kind === 'video' ? 40000 : 40002,
      kind === 'video' ? 40001 : 40003,
    )
    const gate = gates[`transport ${kind}` as Step]
    return gate ? gate.promise.then(() => answer) : answer
  })
  server.registerHandler(Method.Produce, (request) => {
    const kind = request.kind() ?? ''
    timeline.push(`produce ${kind}`)
    produced.push({ kind: request.kind(), rtpParameters: request.rtpParameters(), access: request.access() })
    const answer = new ProduceResponseT(`producer-${kind}`, `session-${kind}`)
    const gate = gates[`produce ${kind}` as Step]
    return gate ? gate.promise.then(() => answer) : answer
  })
  server.registerHandler(Method.ProducerClosed, () => {
    timeline.push('ProducerClosed')
  })
  const close = socket.close.bind(socket)
  socket.close = () => {
    if (socket.state !== 'closed') timeline.push('socket closed')
    close()
  }
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] })
  hub = new MemorySocketHub()
  hub.onCreate = (socket) => {
    serve(socket)
    queueMicrotask(() => socket.open())
  }
  vi.stubGlobal('WebSocket', hub.constructorFn)
  timeline = []
  produced = []
  gates = {}
  events = []
  startStreamAnswer = async () => STATUS
  stopStreamAnswer = async () => null
  versionMock.mockResolvedValue('0.7.6 beta/1')
  invokeMock.mockImplementation(async (cmd: string) => {
    timeline.push(cmd)
    if (cmd === 'start_stream') {
      const gate = gates.start_stream
      if (gate) await gate.promise
      return startStreamAnswer()
    }
    if (cmd === 'stop_stream') return stopStreamAnswer()
    return null
  })
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  invokeMock.mockReset()
})

function newSession(): StreamSession {
  const session = useStreamSession()
  session.on('streamEnded', (reason) => events.push(['streamEnded', reason]))
  session.on('producerCreated', (id, userSession) => events.push(['producerCreated', id, userSession]))
  session.on('viewerCount', (count) => events.push(['viewerCount', count]))
  session.on('chatMessage', (entry) => events.push(['chatMessage', entry]))
  session.on('chatDeleted', (ids) => events.push(['chatDeleted', ids]))
  return session
}

async function connected(): Promise<StreamSession> {
  const session = newSession()
  await session.init('tok+en/=&x', { sfuWsUrl: 'wss://media.test:3000' })
  return session
}

function startStreamArgs(): Record<string, unknown> {
  const call = invokeMock.mock.calls.find(([cmd]) => cmd === 'start_stream')
  if (!call) throw new Error('start_stream was not called')
  return call[1] as Record<string, unknown>
}

describe('going live', () => {
  it('opens the socket with the version encoded and the token as it is, then asks in order and starts the sender', async () => {
    const session = await connected()
    expect(hub.last().url).toBe('wss://media.test:3000?v=0.7.6%20beta%2F1&auth=tok+en/=&x')
    expect(session.isConnected.value).toBe(true)

    const status = await session.startSharing(77, 4242, false, 'mic-1', null, 'private', '1080p60')
    expect(status).toEqual(STATUS)
    expect(timeline).toEqual(['transport video', 'transport audio', 'produce video', 'produce audio', 'start_stream'])
    expect(produced).toEqual([
      { kind: 'video', rtpParameters: VIDEO_RTP_PARAMETERS, access: 'private' },
      { kind: 'audio', rtpParameters: AUDIO_RTP_PARAMETERS, access: 'private' },
    ])
    expect(startStreamArgs()).toEqual({
      videoHost: '127.0.0.2',
      videoRtpPort: 40000,
      videoRtcpPort: 40001,
      audioHost: '127.0.0.3',
      audioRtpPort: 40002,
      audioRtcpPort: 40003,
      windowHandle: 77,
      processPid: 4242,
      monitorIndex: null,
      micEnabled: false,
      micDeviceId: null,
      micInitiallyMuted: true,
      quality: { width: 1920, height: 1080, fps: 60, bitrateKbps: 8000 },
    })
    expect(events).toEqual([['producerCreated', 'producer-video', 'session-video']])

    await session.destroy()
    expect(timeline.slice(5)).toEqual(['stop_stream', 'ProducerClosed', 'socket closed'])
    expect(session.isConnected.value).toBe(false)
    // The session's own close reports no end of the stream.
    await flush()
    expect(events).toHaveLength(1)
  })

  it('announces exactly the parameters the native sender sends with', () => {
    expect(VIDEO_RTP_PARAMETERS).toHaveLength(443)
    expect(AUDIO_RTP_PARAMETERS).toHaveLength(143)
    expect(VIDEO_RTP_PARAMETERS).toBe(
      '{"codecs":[{"mimeType":"video/H264","payloadType":100,"clockRate":90000,"parameters":{"packetization-mode":1,' +
        '"profile-level-id":"42e01f","level-asymmetry-allowed":1},"rtcpFeedback":[{"type":"nack"},{"type":"nack",' +
        '"parameter":"pli"},{"type":"goog-remb"},{"type":"transport-cc"}]},{"mimeType":"video/rtx","payloadType":101,' +
        '"clockRate":90000,"parameters":{"apt":100}}],"encodings":[{"ssrc":2222,"rtx":{"ssrc":2223}}],' +
        '"rtcp":{"cname":"gstreamer"}}',
    )
    expect(AUDIO_RTP_PARAMETERS).toBe(
      '{"codecs":[{"mimeType":"audio/opus","payloadType":96,"clockRate":48000,"channels":2}],' +
        '"encodings":[{"ssrc":1111}],"rtcp":{"cname":"gstreamer"}}',
    )
  })

  it.each([
    {
      name: 'defaults: no source, microphone off, public, 720p30',
      args: [] as Parameters<StreamSession['startSharing']>,
      expected: {
        windowHandle: null, processPid: null, monitorIndex: null, micEnabled: false, micDeviceId: null,
        micInitiallyMuted: true, quality: { width: 1280, height: 720, fps: 30, bitrateKbps: 3500 },
      },
      access: 'public',
    },
    {
      name: 'a monitor with the microphone on and a device',
      args: [null, null, true, 'alsa_input.usb', 1, 'public', '720p30'] as Parameters<StreamSession['startSharing']>,
      expected: {
        windowHandle: null, processPid: null, monitorIndex: 1, micEnabled: true, micDeviceId: 'alsa_input.usb',
        micInitiallyMuted: false, quality: { width: 1280, height: 720, fps: 30, bitrateKbps: 3500 },
      },
      access: 'public',
    },
    {
      name: 'the microphone on without a device, monitor 0',
      args: [undefined, undefined, true, null, 0] as Parameters<StreamSession['startSharing']>,
      expected: {
        windowHandle: null, processPid: null, monitorIndex: 0, micEnabled: true, micDeviceId: null,
        micInitiallyMuted: false, quality: { width: 1280, height: 720, fps: 30, bitrateKbps: 3500 },
      },
      access: 'public',
    },
  ])('start_stream arguments: $name', async ({ args, expected, access }) => {
    const session = await connected()
    await session.startSharing(...args)
    expect(startStreamArgs()).toMatchObject(expected)
    expect(produced.map((p) => p.access)).toEqual([access, access])
  })

  it('an empty transport answer reaches start_stream as its defaults, which the native side then refuses', async () => {
    hub.onCreate = (socket) => {
      serve(socket)
      socket.server.registerHandler(Method.CreateProducerPlainTransport, () => undefined)
      queueMicrotask(() => socket.open())
    }
    startStreamAnswer = async () => {
      throw 'invalid args `videoHost` for command `start_stream`: invalid type: null, expected a string'
    }
    const session = await connected()
    await expect(session.startSharing(1)).rejects.toBe(
      'invalid args `videoHost` for command `start_stream`: invalid type: null, expected a string',
    )
    expect(startStreamArgs()).toMatchObject({ videoHost: null, videoRtpPort: 0, videoRtcpPort: 0, audioRtpPort: 0 })
  })

  it('a start_stream failure passes on unchanged; the stop then sends ProducerClosed and no stop_stream', async () => {
    startStreamAnswer = async () => {
      throw 'No H.264 encoder available'
    }
    const session = await connected()
    await expect(session.startSharing(1)).rejects.toBe('No H.264 encoder available')
    expect(events).toEqual([])
    await session.destroy()
    expect(timeline.slice(4)).toEqual(['start_stream', 'ProducerClosed', 'socket closed'])
  })

  it('a request the server never answers fails with the time-out after 5 s', async () => {
    gates['transport audio'] = deferred()
    const session = await connected()
    const start = session.startSharing(1).catch((error: unknown) => error)
    await flush()
    await vi.advanceTimersByTimeAsync(4900)
    expect(timeline).toEqual(['transport video', 'transport audio'])
    await vi.advanceTimersByTimeAsync(200)
    const error = await start
    expect(error).toBeInstanceOf(FbRpcError)
    expect(error).toMatchObject({ code: 1005, message: 'Request has timed-out' })
    expect(invokeMock).not.toHaveBeenCalled()
  })

  it('an error frame from the server fails the start with that error', async () => {
    hub.onCreate = (socket) => {
      serve(socket)
      socket.server.registerHandler(Method.Produce, () => {
        throw new Error('Router is closed')
      })
      queueMicrotask(() => socket.open())
    }
    const session = await connected()
    await expect(session.startSharing()).rejects.toMatchObject({ name: 'FbRpcError', code: 1007, message: 'Router is closed' })
  })

  it('init fails with the connection-failed text when the socket is refused', async () => {
    hub.onCreate = (socket) => queueMicrotask(() => socket.refuse())
    const session = newSession()
    await expect(session.init('t', { sfuWsUrl: 'wss://x' })).rejects.toThrow(
      'WebSocket connection failed (check auth token or server availability)',
    )
    expect(session.isConnected.value).toBe(false)
    expect(events).toEqual([])
  })
})

describe('destroy during a start', () => {
  it.each([
    { during: 'transport video', startStream: false, stopStream: false, producerClosed: false },
    { during: 'transport audio', startStream: false, stopStream: false, producerClosed: false },
    { during: 'produce video', startStream: false, stopStream: false, producerClosed: false },
    { during: 'produce audio', startStream: false, stopStream: false, producerClosed: true },
    { during: 'start_stream', startStream: true, stopStream: true, producerClosed: true },
  ] as const)(
    'during $during: the start ends cancelled and the stop undoes exactly what was done',
    async ({ during, startStream, stopStream, producerClosed }) => {
      const gate = deferred<void>()
      gates[during] = gate
      const session = await connected()
      const start = session.startSharing(5).catch((error: unknown) => error)
      await flush()
      expect(timeline[timeline.length - 1]).toBe(during)

      const destroyed = session.destroy()
      await flush()
      // A start_stream under way is awaited before anything is stopped; a request under way fails at once.
      gate.resolve()
      await destroyed
      const error = await start
      expect(error).toMatchObject({ name: 'AbortError', message: 'Stream start cancelled' })
      expect(timeline.includes('start_stream')).toBe(startStream)
      expect(timeline.includes('stop_stream')).toBe(stopStream)
      expect(timeline.includes('ProducerClosed')).toBe(producerClosed)
      expect(timeline.slice(timeline.indexOf(during) + 1)).toEqual(
        [stopStream && 'stop_stream', producerClosed && 'ProducerClosed', 'socket closed'].filter(Boolean),
      )
      expect(events).toEqual([])
      expect(session.isConnected.value).toBe(false)
    },
  )

  it('the request pending at destroy fails on the engine with INTERNAL_ERROR and the detail "destroy"', async () => {
    gates['produce audio'] = deferred()
    const answers: Promise<unknown>[] = []
    const request = FbRpc.prototype.request
    vi.spyOn(FbRpc.prototype, 'request').mockImplementation(function (this: FbRpc<PageMethodMap>, ...args) {
      const answer = request.apply(this, args)
      answers.push(answer.catch((error: unknown) => error))
      return answer
    })
    const session = await connected()
    const start = session.startSharing(5).catch((error: unknown) => error)
    await flush()
    await session.destroy()
    expect(await start).toMatchObject({ name: 'AbortError' })
    expect(await answers[3]).toMatchObject({ name: 'FbRpcError', code: 1004, message: 'Internal error', errorMessage: 'destroy' })
  })

  it('a start_stream that fails while the stop waits for it: no stop_stream, ProducerClosed still sent', async () => {
    gates.start_stream = deferred()
    startStreamAnswer = async () => {
      throw 'Failed to set pipeline to PLAYING'
    }
    const session = await connected()
    const start = session.startSharing(5).catch((error: unknown) => error)
    await flush()
    const destroyed = session.destroy()
    await flush()
    gates.start_stream.resolve()
    await destroyed
    expect(await start).toMatchObject({ name: 'AbortError' })
    expect(timeline.slice(4)).toEqual(['start_stream', 'ProducerClosed', 'socket closed'])
  })

  it.each(['version', 'socket'] as const)('destroy while init waits for the %s: init ends cancelled, no socket stays open', async (waitsFor) => {
    const version = deferred<string>()
    if (waitsFor === 'version') versionMock.mockReturnValue(version.promise)
    else {
      versionMock.mockResolvedValue('1.0.0')
      hub.onCreate = (socket) => serve(socket) // opens only when the test says so
    }
    const session = newSession()
    const init = session.init('t', { sfuWsUrl: 'wss://x' }).catch((error: unknown) => error)
    await flush()
    await session.destroy()
    if (waitsFor === 'version') version.resolve('1.0.0')
    await flush()
    if (waitsFor === 'socket') hub.last().open()
    await flush()
    expect(await init).toMatchObject({ name: 'AbortError', message: 'Stream start cancelled' })
    expect(hub.sockets.every((socket) => socket.state === 'closed')).toBe(true)
    expect(session.isConnected.value).toBe(false)
    expect(events).toEqual([])
    // A start after the destroy, without a new init, is cancelled at once.
    await expect(session.startSharing()).rejects.toMatchObject({ name: 'AbortError' })
  })

  it('a connection that fails after destroy ends init cancelled, not as a failure', async () => {
    hub.onCreate = () => {}
    const session = newSession()
    const init = session.init('t', { sfuWsUrl: 'wss://x' }).catch((error: unknown) => error)
    await flush()
    await session.destroy()
    hub.last().refuse()
    expect(await init).toMatchObject({ name: 'AbortError' })
  })

  it('two destroys at once run the stop once and end together', async () => {
    const stop = deferred<null>()
    stopStreamAnswer = () => stop.promise
    const session = await connected()
    await session.startSharing(5)
    const first = session.destroy()
    const second = session.destroy()
    expect(second).toBe(first)
    let ended = 0
    void first.then(() => (ended += 1))
    void second.then(() => (ended += 1))
    await flush()
    expect(ended).toBe(0)
    stop.resolve(null)
    await Promise.all([first, second])
    expect(ended).toBe(2)
    expect(timeline.filter((entry) => entry === 'stop_stream')).toEqual(['stop_stream'])
    expect(timeline.filter((entry) => entry === 'ProducerClosed')).toEqual(['ProducerClosed'])
    // A later destroy is a new one and finds nothing left to stop.
    await session.destroy()
    expect(timeline.filter((entry) => entry === 'stop_stream')).toHaveLength(1)
  })

  it.each([
    { name: 'a recording that failed on its way', answer: 'Recording failed in rec_filesink: No space left on device', told: ['Recording failed in rec_filesink: No space left on device'] },
    { name: 'no recording or one that went well', answer: null, told: [] },
  ])('the stop tells of $name', async ({ answer, told }) => {
    stopStreamAnswer = async () => answer
    const session = await connected()
    const failures: string[] = []
    session.on('recordingFailed', (text) => failures.push(text))
    await session.startSharing(5)
    await session.destroy()
    expect(failures).toEqual(told)
    expect(timeline.slice(5)).toEqual(['stop_stream', 'ProducerClosed', 'socket closed'])
  })

  it('failures inside the stop are logged and the remaining steps still run', async () => {
    stopStreamAnswer = async () => {
      throw 'Failed to join task: boom'
    }
    const session = await connected()
    await session.startSharing(5)
    await session.destroy()
    expect(timeline.slice(5)).toEqual(['stop_stream', 'ProducerClosed', 'socket closed'])
    expect(console.error).toHaveBeenCalledWith('[MediaSoup] stop_stream failed:', 'Failed to join task: boom')
  })
})

describe('while live', () => {
  it('passes the server pushes on to the view, long numbers as plain numbers and absent texts as empty', async () => {
    const session = await connected()
    await session.startSharing(5)
    const server = hub.last().server
    server.notify(Method.ViewerCount, new ViewerCountRequestT(12))
    server.notify(Method.ChatMessage, new ChatMessageRequestT(9007199254740991n, 42, 'Ann', 'gg', 1700000000123n))
    server.notify(Method.ChatMessage, new ChatMessageRequestT(3n, 7, null, null, 5n))
    server.notify(Method.ChatDeleted, new ChatDeletedRequestT([3n, 1n]))
    server.notify(Method.ChatDeleted, new ChatDeletedRequestT([]))
    await flush()
    expect(events.slice(1)).toEqual([
      ['viewerCount', 12],
      ['chatMessage', { id: 9007199254740991, user_id: 42, name: 'Ann', body: 'gg', sent_at: 1700000000123 }],
      ['chatMessage', { id: 3, user_id: 7, name: '', body: '', sent_at: 5 }],
      ['chatDeleted', [3, 1]],
      ['chatDeleted', []],
    ])
    expect(session.viewerCount.value).toBe(12)
  })

  it('a later callback replaces the earlier one; other event names are ignored', async () => {
    const session = await connected()
    const seen: number[] = []
    session.on('viewerCount', (count) => seen.push(count))
    ;(session.on as (event: string, callback: () => void) => void)('nonsense', () => seen.push(-1))
    hub.last().server.notify(Method.ViewerCount, new ViewerCountRequestT(0))
    await flush()
    expect(seen).toEqual([0])
    expect(events).toEqual([])
  })

  it.each([
    { name: 'the socket drops', ending: ['drop'], reported: ['disconnected'] },
    { name: 'StreamEnded, then the socket closes', ending: ['ended', 'drop'], reported: ['ended'] },
    { name: 'StreamEnded twice', ending: ['ended', 'ended'], reported: ['ended'] },
  ])('$name: the end is reported once', async ({ ending, reported }) => {
    const session = await connected()
    await session.startSharing(5)
    const socket = hub.last()
    for (const what of ending) {
      if (what === 'drop') socket.drop()
      else socket.server.notify(Method.StreamEnded, new StreamEndedRequestT())
      await flush()
    }
    expect(events.slice(1)).toEqual(reported.map((reason) => ['streamEnded', reason]))
    expect(session.isConnected.value).toBe(false)
    // The view then destroys: the sender stops and the producers close (the notification goes nowhere when
    // the socket is gone).
    await session.destroy()
    expect(timeline).toContain('stop_stream')
  })

  it('a late close of a destroyed stream reports nothing, and the next stream reports its own end', async () => {
    hub.onCreate = (socket) => {
      serve(socket)
      // The server is slow to notice the close: the page's close function does not close at once.
      socket.close = () => timeline.push('socket closed')
      queueMicrotask(() => socket.open())
    }
    const session = await connected()
    await session.startSharing(5)
    const first = hub.last()
    await session.destroy()
    first.drop()
    await flush()
    expect(events.filter(([name]) => name === 'streamEnded')).toEqual([])

    await session.init('t', { sfuWsUrl: 'wss://x' })
    await session.startSharing(5)
    hub.last().drop()
    await flush()
    expect(events.filter(([name]) => name === 'streamEnded')).toEqual([['streamEnded', 'disconnected']])
  })

  it('switchSource passes its arguments and its error on unchanged', async () => {
    const session = await connected()
    invokeMock.mockImplementationOnce(async () => {
      throw 'No stream is running'
    })
    await expect(session.switchSource(null, 2)).rejects.toBe('No stream is running')
    expect(invokeMock).toHaveBeenLastCalledWith('switch_source', { windowHandle: null, monitorIndex: 2 })
  })
})
