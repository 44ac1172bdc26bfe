// The page's streaming session with its real socket binding and engine against the fake media server of
// tests/fake-service over a real wss socket on loopback. The test's own throw-away CA is trusted by this
// test's WebSocket only; the native commands are mocked at the bridge.
import { rmSync } from 'node:fs'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { WebSocket } from 'ws'
import { invoke } from '../native/bridge'
import { getAppVersion } from '../api/client'
// @ts-expect-error: the fake service is plain JavaScript without type declarations
import { startFakeMediaServer } from '../../../tests/fake-service/media-server.js'
// @ts-expect-error: as above
import { makeTestCertificates } from '../../../tests/fake-service/tls.js'
import { AUDIO_RTP_PARAMETERS, VIDEO_RTP_PARAMETERS, useStreamSession } from './useStreamSession'

vi.mock('../native/bridge', () => ({ invoke: vi.fn() }))
vi.mock('../api/client', () => ({ getAppVersion: vi.fn() }))

const WAIT_MS = 10_000

interface LogEntry {
  event: string
  channel?: string
  method?: string
  [key: string]: unknown
}

interface FakeMediaServer {
  sfuWsUrl: string
  log: LogEntry[]
  receivers: { kind: string; rtpPort: number; rtcpPort: number }[]
  producers(): { id: string; kind: string; access: string; rtpParameters: unknown; closedAt: number | null }[]
  pushViewerCount(count: number): number
  pushChatMessage(message: object): number
  pushChatDeleted(ids: string[]): number
  pushStreamEnded(options?: { asRequest?: boolean }): number
  dropConnections(channel?: string): void
  close(): Promise<void>
}

let ca: { dir: string; ca: Buffer; key: Buffer; cert: Buffer }
let server: FakeMediaServer

beforeAll(async () => {
  ca = await makeTestCertificates()
})

afterAll(() => {
  rmSync(ca.dir, { recursive: true, force: true })
})

beforeEach(async () => {
  server = await startFakeMediaServer({ token: 'session-token', tls: { key: ca.key, cert: ca.cert } })
  // Only this test's sockets trust the throw-away CA.
  vi.stubGlobal(
    'WebSocket',
    class extends WebSocket {
      constructor(url: string) {
        super(url, { ca: ca.ca })
      }
    },
  )
  vi.mocked(getAppVersion).mockResolvedValue('0.7.6')
  vi.mocked(invoke).mockImplementation(async (cmd: string) =>
    cmd === 'start_stream' ? { systemAudio: 'system', mic: 'off', notice: null } : null,
  )
  vi.spyOn(console, 'log').mockImplementation(() => {})
})

afterEach(async () => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  await server.close()
})

async function until<T>(read: () => T | undefined | null | false): Promise<T> {
  const deadline = Date.now() + WAIT_MS
  for (;;) {
    const value = read()
    if (value !== undefined && value !== null && value !== false) return value
    if (Date.now() > deadline) throw new Error(`nothing within ${WAIT_MS} ms; server log: ${JSON.stringify(server.log)}`)
    await new Promise((resolve) => setTimeout(resolve, 10))
  }
}

describe('the streaming session against the fake media server over wss', () => {
  it('goes live with ports the server listens on, hears its pushes, and stops in order', async () => {
    const session = useStreamSession()
    const heard: unknown[][] = []
    session.on('producerCreated', (id, userSession) => heard.push(['producerCreated', id, userSession]))
    session.on('viewerCount', (count) => heard.push(['viewerCount', count]))
    session.on('chatMessage', (entry) => heard.push(['chatMessage', entry]))
    session.on('chatDeleted', (ids) => heard.push(['chatDeleted', ids]))
    session.on('streamEnded', (reason) => heard.push(['streamEnded', reason]))

    await session.init('session-token', { sfuWsUrl: server.sfuWsUrl })
    expect(server.log.find((entry) => entry.event === 'connected')).toMatchObject({
      channel: 'signalling',
      path: '/',
      version: '0.7.6',
      auth: 'session-token',
    })
    const status = await session.startSharing(0x1e00007, 4242, true, 'alsa_input.usb', null, 'private', '720p30')
    expect(status).toEqual({ systemAudio: 'system', mic: 'off', notice: null })

    const requests = server.log.filter((entry) => entry.event === 'request').map((entry) => [entry.method, (entry.fields as { kind: string }).kind])
    expect(requests).toEqual([
      ['CreateProducerPlainTransport', 'video'],
      ['CreateProducerPlainTransport', 'audio'],
      ['Produce', 'video'],
      ['Produce', 'audio'],
    ])
    const producers = server.producers()
    expect(producers.map(({ kind, access, rtpParameters }) => ({ kind, access, rtpParameters }))).toEqual([
      { kind: 'video', access: 'private', rtpParameters: JSON.parse(VIDEO_RTP_PARAMETERS) },
      { kind: 'audio', access: 'private', rtpParameters: JSON.parse(AUDIO_RTP_PARAMETERS) },
    ])
    const [video, audio] = server.receivers
    const startCall = vi.mocked(invoke).mock.calls.find(([cmd]) => cmd === 'start_stream')
    expect(startCall?.[1]).toEqual({
      videoHost: '127.0.0.1',
      videoRtpPort: video.rtpPort,
      videoRtcpPort: video.rtcpPort,
      audioHost: '127.0.0.1',
      audioRtpPort: audio.rtpPort,
      audioRtcpPort: audio.rtcpPort,
      windowHandle: 0x1e00007,
      processPid: 4242,
      monitorIndex: null,
      micEnabled: true,
      micDeviceId: 'alsa_input.usb',
      micInitiallyMuted: false,
      quality: { width: 1280, height: 720, fps: 30, bitrateKbps: 3500 },
    })
    expect(heard).toEqual([['producerCreated', producers[0].id, expect.stringMatching(/^session-/)]])

    server.pushViewerCount(3)
    server.pushChatMessage({ id: '9007199254740991', userId: 7, name: 'Ann', body: 'gg', sentAt: '1700000000000' })
    server.pushChatDeleted(['9007199254740991'])
    await until(() => heard.length === 4)
    expect(heard.slice(1)).toEqual([
      ['viewerCount', 3],
      ['chatMessage', { id: 9007199254740991, user_id: 7, name: 'Ann', body: 'gg', sent_at: 1700000000000 }],
      ['chatDeleted', [9007199254740991]],
    ])
    expect(session.viewerCount.value).toBe(3)

    await session.destroy()
    expect(vi.mocked(invoke).mock.calls.map(([cmd]) => cmd)).toEqual(['start_stream', 'stop_stream'])
    await until(() => server.log.some((entry) => entry.event === 'disconnected'))
    const tail = server.log.filter((entry) => ['notification', 'disconnected'].includes(entry.event)).map((entry) => entry.method ?? entry.event)
    expect(tail).toEqual(['ProducerClosed', 'disconnected'])
    expect(server.producers().every((producer) => producer.closedAt !== null)).toBe(true)
    expect(heard.filter(([name]) => name === 'streamEnded')).toEqual([])
  })

  it.each([
    { name: 'StreamEnded as a request, then the socket drops', end: ['ended', 'drop'], reported: ['ended'] },
    { name: 'the server drops the socket', end: ['drop'], reported: ['disconnected'] },
  ])('$name: the end is reported once', async ({ end, reported }) => {
    const session = useStreamSession()
    const ends: string[] = []
    session.on('streamEnded', (reason) => ends.push(reason))
    await session.init('session-token', { sfuWsUrl: server.sfuWsUrl })
    await session.startSharing(1)
    for (const step of end) {
      if (step === 'drop') server.dropConnections('signalling')
      else server.pushStreamEnded({ asRequest: true })
      await until(() => ends.length > 0 || undefined)
    }
    await until(() => !session.isConnected.value)
    await new Promise((resolve) => setTimeout(resolve, 100))
    expect(ends).toEqual(reported)
    if (end[0] === 'ended') {
      // The pushed request was answered with the empty response.
      expect(server.log.find((entry) => entry.event === 'response')).toMatchObject({ method: 'StreamEnded', bodyLength: 0 })
    }
    await session.destroy()
  })

  it('a wrong token is refused at the upgrade, and init fails with the connection-failed text', async () => {
    const session = useStreamSession()
    await expect(session.init('stale-token', { sfuWsUrl: server.sfuWsUrl })).rejects.toThrow(
      'WebSocket connection failed (check auth token or server availability)',
    )
    expect(server.log).toContainEqual(expect.objectContaining({ event: 'refused', status: 401 }))
    expect(session.isConnected.value).toBe(false)
  })

  it('a socket that does not trust the server certificate cannot connect', async () => {
    vi.stubGlobal('WebSocket', WebSocket)
    const session = useStreamSession()
    await expect(session.init('session-token', { sfuWsUrl: server.sfuWsUrl })).rejects.toThrow('WebSocket connection failed')
    expect(server.log.some((entry) => entry.event === 'connected')).toBe(false)
  })
})
