// The real program window: the page's own streaming session, run inside the web view with its real
// WebSocket and its real native bridge, streams a moving X window with sound from a private PulseAudio
// server to the fake media server over wss; the server decodes H.264 at the chosen size and Opus at 48 kHz
// stereo with the payload types and SSRCs the Produce calls announced; the page then stops it and the server
// sees ProducerClosed for both.
//
// The media server is the one the whole fake service composes, under the service's certificate: in a test run
// (KELVANE_TEST_SERVICES=1, KELVANE_SERVICE_HOST, KELVANE_TEST_CA_FILE) the program's web view accepts that
// certificate for the loopback host after checking it against the run's CA. A program built without that
// cannot open the page's socket, so the test is skipped for it (KELVANE_WINDOW_STREAM_TEST=1 runs it anyway).
import { type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { startService } from '../fake-service/service.js'
import { probeH264, probeOpus, startPulse, stopChild } from '../fake-service/test/support.js'
import { startProgram, type ProgramSession } from './support/webdriver'
import { startXvfb, type Xvfb } from './support/xvfb'
import { removeScratch } from './support/scratch'
import { paintedWindow, testServicesEnv } from './support/program_env'

const binary = process.env.KELVANE_BINARY || resolve(__dirname, '../../build/kelvane')
// A program whose web view can accept the test certificate carries the line it prints when it does.
const enabled =
  process.env.KELVANE_WINDOW_STREAM_TEST === '1' ||
  (existsSync(binary) && readFileSync(binary).includes("the web view accepts the test service's certificate"))

async function until<T>(read: () => T | undefined | null | false, what: string, ms = 20_000): Promise<T> {
  const deadline = Date.now() + ms
  for (;;) {
    const value = read()
    if (value !== undefined && value !== null && value !== false) return value
    if (Date.now() > deadline) throw new Error(`${what}: nothing within ${ms} ms`)
    await new Promise((r) => setTimeout(r, 20))
  }
}

describe.skipIf(!enabled)('the page session streaming in the real window', () => {
  let xvfb: Xvfb
  let home: string
  let pulse: { env: Record<string, string>; stop(): Promise<void> }
  let window: ChildProcess
  let service: Awaited<ReturnType<typeof startService>>
  let server: Awaited<ReturnType<typeof startService>>['mediaServer']
  let program: ProgramSession

  beforeAll(async () => {
    xvfb = await startXvfb(1280, 800)
    home = mkdtempSync(join(tmpdir(), 'kelvane-window-stream-'))
    pulse = await startPulse(join(home))
    window = paintedWindow(xvfb.display, { width: 640, height: 360, framerate: 30, sound: true, env: pulse.env })
    service = await startService()
    server = service.mediaServer
    program = await startProgram({
      binary,
      display: xvfb.display,
      env: { ...pulse.env, ...testServicesEnv(home, service) },
    })
  })

  afterAll(async () => {
    await program?.close()
    await service?.stop()
    if (window) await stopChild(window)
    await pulse?.stop()
    await xvfb?.stop()
    if (home) removeScratch(home)
  })

  test('the page starts a stream of a window that the server decodes, then stops it', async () => {
    // The moving window, as the page's window list shows it.
    const target = await until(async () => {
      const windows = await program.executeAsync<{ id: number; pid: number; process_name: string }[]>(`
        const done = arguments[arguments.length - 1];
        window.__KELVANE__.invoke('list_windows').then(done, () => done([]));`)
      return windows.find((w) => w.process_name === 'gst-launch-1.0')
    }, 'the test window in list_windows').catch(() => null)
    expect(target).not.toBeNull()

    const started = await program.executeAsync<{ status?: unknown; error?: string }>(`
      const done = arguments[arguments.length - 1];
      const session = window.__kelvaneAutomation__.useStreamSession();
      window.__testSession = session;
      session.init(arguments[0], { sfuWsUrl: arguments[1] })
        .then(() => session.startSharing(arguments[2], arguments[3], false, null, null, 'public', '720p30'))
        .then((status) => done({ status }), (error) => done({ error: String(error && error.message || error) }));`,
      [service.users[0].token, service.sfuWsUrl, target!.id, target!.pid])
    expect(started).toEqual({ status: { systemAudio: expect.stringMatching(/^(process|system)$/), mic: 'off', notice: null } })

    const video = server.receiver('video')
    const audio = server.receiver('audio')
    await until(() => {
      const firstAt = video.stats().rtp.firstAt
      return firstAt !== null && Date.now() - firstAt > 4000 && audio.stats().rtp.packets > 100
    }, 'four seconds of stream')

    const stopped = await program.executeAsync<string>(`
      const done = arguments[arguments.length - 1];
      window.__testSession.destroy().then(() => done('stopped'), (error) => done('failed: ' + error));`)
    expect(stopped).toBe('stopped')
    const producers = await until(() => {
      const all = server.producers()
      return all.length === 2 && all.every((p) => p.closedAt !== null) && all
    }, 'ProducerClosed for both producers')
    expect(producers.map((p) => p.kind)).toEqual(['video', 'audio'])
    const announced = producers.map((p) => {
      const parameters = p.rtpParameters as { codecs: { payloadType: number }[]; encodings: { ssrc: number }[] }
      return [String(parameters.codecs[0].payloadType), String(parameters.encodings[0].ssrc)]
    })
    expect([Object.keys(video.stats().rtp.payloadTypes), Object.keys(video.stats().rtp.ssrcs)]).toEqual([[announced[0][0]], [announced[0][1]]])
    expect([Object.keys(audio.stats().rtp.payloadTypes), Object.keys(audio.stats().rtp.ssrcs)]).toEqual([[announced[1][0]], [announced[1][1]]])

    const h264 = await probeH264(video.writeMedia(join(home, 'video')))
    expect([h264.codec, h264.width, h264.height, h264.errors]).toEqual(['h264', 1280, 720, ''])
    const opus = await probeOpus(audio.writeMedia(join(home, 'audio')))
    expect([opus.codec, opus.sampleRate, opus.channels, opus.errors]).toEqual(['opus', 48000, 2, ''])
  })
})
