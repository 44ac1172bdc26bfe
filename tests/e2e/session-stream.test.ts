// The page's streaming session and remote control, as the page runs them, with their native commands carried
// to the real program (build/kelvane-invoke: the same dispatcher, run time and texts as the window's bridge),
// against the fake media server over wss: the stream the session starts is received and decoded at the
// chosen size with the payload types and SSRCs the Produce calls announced, then the stop closes both
// producers. The capture is a private X screen with a moving window; the sound a private PulseAudio server.
//
// KELVANE_BENCH_RUNS=N repeats the timed cycles N times and prints their medians (bench/session_first_packet.sh).
import { mkdirSync, mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { spawn, type ChildProcess } from 'node:child_process'
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest'
import { WebSocket } from 'ws'
import { startFakeMediaServer } from '../fake-service/media-server.js'
import { makeTestCertificates } from '../fake-service/tls.js'
import { probeH264, probeOpus, startInvoke, startPulse, startXvfb, stopChild } from '../fake-service/test/support.js'
import { useStreamSession, type StreamSession } from '../../ui/src/session/useStreamSession'
import { setStartViewHandle, startRemoteControl, stopRemoteControl } from '../../ui/src/remote/remoteControl'
import { removeScratch } from './support/scratch'

const native = vi.hoisted(() => ({
  call: null as null | ((cmd: string, args: Record<string, unknown>) => Promise<{ ok?: unknown; err?: unknown }>),
  sfuWsUrl: '',
}))

vi.mock('../../ui/src/native/bridge', () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    if (native.call === null) throw 'the native bridge is not available'
    const answer = await native.call(cmd, args)
    if ('err' in answer) throw answer.err
    return answer.ok
  },
}))
vi.mock('../../ui/src/api/client', () => ({
  getAppVersion: async () => '0.7.6',
  apiRequest: async () => ({ status: 200 }),
}))
vi.mock('../../ui/src/stores/user', () => ({ useUserStore: () => ({ sessionHash: 'e2e-session-token' }) }))
vi.mock('../../ui/src/stores/settings', () => ({
  loadSfuConfig: async () => ({ sfuWsUrl: native.sfuWsUrl, sfuHttpUrl: '' }),
  useSettingsStore: () => ({ allowAssistantControl: true }),
}))

const invokeBinary = process.env.KELVANE_INVOKE ?? resolve(__dirname, '../../build/kelvane-invoke')
const benchRuns = Number(process.env.KELVANE_BENCH_RUNS ?? '0')
const TOKEN = 'e2e-session-token'
const WAIT_MS = 20_000

interface Receiver {
  id: string
  kind: string
  stats(): {
    rtp: { packets: number; payloadTypes: Record<string, number>; ssrcs: Record<string, number>; firstAt: number | null }
  }
  writeMedia(base: string): string
}

async function until<T>(read: () => T | undefined | null | false, what: string, ms = WAIT_MS): Promise<T> {
  const deadline = Date.now() + ms
  for (;;) {
    const value = read()
    if (value !== undefined && value !== null && value !== false) return value
    if (Date.now() > deadline) throw new Error(`${what}: nothing within ${ms} ms`)
    await new Promise((r) => setTimeout(r, 5))
  }
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor((sorted.length - 1) / 2)]
}

describe('the page session streaming through the real program', () => {
  let dir: string
  let xvfb: { display: string; stop(): Promise<void> }
  let pulse: { env: Record<string, string>; stop(): Promise<void> }
  let window: ChildProcess
  let program: ReturnType<typeof startInvoke>
  let server: Awaited<ReturnType<typeof startFakeMediaServer>>
  let session: StreamSession

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'kelvane-session-e2e-'))
    xvfb = await startXvfb(1280, 720)
    pulse = await startPulse(dir)
    window = spawn('gst-launch-1.0', ['-q', 'videotestsrc', 'pattern=ball', 'is-live=true', '!',
      'video/x-raw,width=640,height=360,framerate=30/1', '!', 'ximagesink', `display=${xvfb.display}`,
      'audiotestsrc', 'is-live=true', 'wave=sine', '!', 'pulsesink'], { stdio: 'ignore', env: { ...process.env, ...pulse.env } })
    mkdirSync(join(dir, 'ca'))
    const ca = await makeTestCertificates(join(dir, 'ca'))
    server = await startFakeMediaServer({ token: TOKEN, tls: { key: ca.key, cert: ca.cert } })
    native.sfuWsUrl = server.sfuWsUrl
    // The page's sockets trust the run's throw-away CA, and nothing else does.
    vi.stubGlobal('WebSocket', class extends WebSocket {
      constructor(url: string) {
        super(url, { ca: ca.ca })
      }
    })
    program = startInvoke(invokeBinary, {
      ...process.env, ...pulse.env, DISPLAY: xvfb.display, HOME: dir,
      XDG_CACHE_HOME: join(dir, 'cache'), XDG_DATA_HOME: join(dir, 'data'),
    })
    native.call = (cmd, args) => program.call(cmd, args, 60_000)
    // GStreamer's first start in a fresh cache builds its registry; the timed runs come after it.
    expect((await program.call('list_audio_inputs', {}, 60_000)).ok).toBeInstanceOf(Array)
    session = useStreamSession()
  })

  afterAll(async () => {
    stopRemoteControl()
    await session?.destroy()
    native.call = null
    await program?.end()
    await server?.close()
    if (window) await stopChild(window)
    await pulse?.stop()
    await xvfb?.stop()
    vi.unstubAllGlobals()
    if (dir) removeScratch(dir)
  })

  // One stream from init to destroy; resolves with the time from startSharing to the first RTP packet.
  async function streamOnce(options: { check?: boolean } = {}): Promise<number> {
    const before = server.receivers.length
    await session.init(TOKEN, { sfuWsUrl: server.sfuWsUrl })
    const startedAt = Date.now()
    const status = await session.startSharing(null, null, false, null, 0, 'public', '720p30')
    expect(status).toEqual({ systemAudio: 'system', mic: 'off', notice: null })
    const [video, audio] = server.receivers.slice(before) as Receiver[]
    const firstAt = await until(() => video.stats().rtp.firstAt, 'the first video packet')
    if (options.check) {
      await until(() => audio.stats().rtp.packets > 150 && video.stats().rtp.packets > 300 || undefined, 'four seconds of stream')
    }
    await session.destroy()
    if (options.check) {
      // ProducerClosed reaches the server a moment after destroy has sent it.
      const producers = await until(() => {
        const last = server.producers().slice(-2)
        return last.every((p) => p.closedAt !== null) && last
      }, 'ProducerClosed for both producers', 5000)
      expect(producers.map((p) => p.kind)).toEqual(['video', 'audio'])
      const announced = producers.map((p) => {
        const parameters = p.rtpParameters as { codecs: { payloadType: number }[]; encodings: { ssrc: number; rtx?: { ssrc: number } }[] }
        return { payloadType: String(parameters.codecs[0].payloadType), ssrc: String(parameters.encodings[0].ssrc) }
      })
      expect(Object.keys(video.stats().rtp.payloadTypes)).toEqual([announced[0].payloadType])
      expect(Object.keys(video.stats().rtp.ssrcs)).toEqual([announced[0].ssrc])
      expect(Object.keys(audio.stats().rtp.payloadTypes)).toEqual([announced[1].payloadType])
      expect(Object.keys(audio.stats().rtp.ssrcs)).toEqual([announced[1].ssrc])
      const h264 = await probeH264(video.writeMedia(join(dir, video.id)))
      expect([h264.codec, h264.width, h264.height, h264.errors]).toEqual(['h264', 1280, 720, ''])
      const opus = await probeOpus(audio.writeMedia(join(dir, audio.id)))
      expect([opus.codec, opus.sampleRate, opus.channels, opus.errors]).toEqual(['opus', 48000, 2, ''])
      // Nothing arrives after the stop.
      const packets = video.stats().rtp.packets
      await new Promise((r) => setTimeout(r, 500))
      expect(video.stats().rtp.packets).toBe(packets)
    }
    return firstAt - startedAt
  }

  test('a stream the session starts is decodable at the server, and the stop closes both producers', async () => {
    await streamOnce({ check: true })
    // The same session object serves the next stream.
    const times = [await streamOnce()]
    for (let run = 1; run < benchRuns; run += 1) times.push(await streamOnce())
    if (benchRuns > 0) console.log(`[bench] startSharing to first RTP packet: p50 ${median(times)} ms over ${times.length} runs (${times.join(', ')})`)
  })

  test('an assistant starts and stops the stream over the events socket', async () => {
    const times: number[] = []
    let pushedAt = 0
    let stopped: () => void = () => {}
    setStartViewHandle({
      // A stand-in for the Start view's going live: the session's own steps, as the view takes them.
      start: async () => {
        const before = server.receivers.length
        await session.init(TOKEN, { sfuWsUrl: server.sfuWsUrl })
        await session.startSharing(null, null, false, null, 0, command.access, '720p30')
        const video = server.receivers[before] as Receiver
        times.push((await until(() => video.stats().rtp.firstAt, 'the first video packet')) - pushedAt)
      },
      stop: async () => {
        await session.destroy()
        stopped()
      },
    })
    const command = { access: 'public' as const }
    startRemoteControl({ onUnauthorized: () => {}, openStartView: () => {} })
    await until(() => server.connectionCount('events') === 1 || undefined, 'the events socket')
    const runs = Math.max(1, benchRuns)
    for (let run = 0; run < runs; run += 1) {
      const count = times.length
      pushedAt = Date.now()
      expect(server.pushStartStream({ requestId: `start-${run}`, requestedBy: 'Claude' })).toBe(1)
      await until(() => times.length > count || undefined, 'the remote start')
      const done = new Promise<void>((r) => (stopped = r))
      server.pushStopStream({ requestId: `stop-${run}`, requestedBy: 'Claude' })
      await done
    }
    // Both commands were answered at once with the empty response.
    const answers = server.log.filter((e: { event: string; channel?: string }) => e.event === 'response' && e.channel === 'events')
    expect(answers.length).toBe(2 * runs)
    if (benchRuns > 0) console.log(`[bench] StartStream to first RTP packet: p50 ${median(times)} ms over ${times.length} runs (${times.join(', ')})`)
    stopRemoteControl()
    setStartViewHandle(null)
  })
})
