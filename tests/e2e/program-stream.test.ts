// The program's own sender (build/kelvane-invoke start_stream, capturing a private X screen with a moving
// window, sound from a private PulseAudio server) against the fake media server: what arrives decodes, with
// the payload types and SSRCs announced, RTCP comes from local ports 5003 and 5005, and a NACK for a chosen
// packet is answered by its retransmission.

import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, it } from 'vitest'
import { startFakeMediaServer } from '../fake-service/media-server.js'
import { probeH264, probeOpus, requestTransport, startInvoke, startPulse, startXvfb, stopChild, until } from '../fake-service/test/support.js'
import { removeScratch } from './support/scratch'

const invokeBinary = process.env.KELVANE_INVOKE ?? resolve(__dirname, '../../build/kelvane-invoke')

describe('the program streaming to the fake media server', () => {
  let dir: string
  let xvfb: { display: string; stop(): Promise<void> }
  let pulse: { env: Record<string, string>; stop(): Promise<void> }
  let window: ReturnType<typeof spawn>
  let server: Awaited<ReturnType<typeof startFakeMediaServer>>
  let program: ReturnType<typeof startInvoke>
  let transports: Record<'video' | 'audio', { ip: string; port: number; rtcpPort: number }>
  let startedAt: number
  let answer: { ok?: unknown; err?: unknown }

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'kelvane-program-stream-'))
    xvfb = await startXvfb(1280, 720)
    pulse = await startPulse(dir)
    // Something that moves on the captured screen, and sound playing into the default output.
    window = spawn('gst-launch-1.0', ['-q', 'videotestsrc', 'pattern=ball', 'is-live=true', '!', 'video/x-raw,width=640,height=360,framerate=30/1', '!',
      'ximagesink', `display=${xvfb.display}`,
      'audiotestsrc', 'is-live=true', 'wave=sine', 'freq=440', '!', 'pulsesink'], { stdio: 'ignore', env: { ...process.env, ...pulse.env } })
    server = await startFakeMediaServer()
    transports = { video: await requestTransport(server, 'video'), audio: await requestTransport(server, 'audio') }
    program = startInvoke(invokeBinary, {
      ...process.env, ...pulse.env, DISPLAY: xvfb.display, HOME: dir, XDG_CACHE_HOME: join(dir, 'cache'), XDG_DATA_HOME: join(dir, 'data'),
    })
    startedAt = Date.now()
    answer = await program.call('start_stream', {
      videoHost: transports.video.ip, videoRtpPort: transports.video.port, videoRtcpPort: transports.video.rtcpPort,
      audioHost: transports.audio.ip, audioRtpPort: transports.audio.port, audioRtcpPort: transports.audio.rtcpPort,
      windowHandle: null, processPid: null, monitorIndex: 0, micEnabled: false, micDeviceId: null, micInitiallyMuted: true,
      quality: { width: 1280, height: 720, fps: 30, bitrateKbps: 3500 },
    })
  })

  afterAll(async () => {
    await program?.end()
    await server?.close()
    if (window) await stopChild(window)
    await pulse?.stop()
    await xvfb?.stop()
    if (dir) removeScratch(dir)
  })

  it('starts, sends RTCP from ports 5003 and 5005, and answers a NACK with the retransmission', async () => {
    assert.deepEqual(answer.ok, { systemAudio: 'system', mic: 'off', notice: null }, program.output())
    const video = server.receiver('video')
    const audio = server.receiver('audio')
    await until(() => video.stats().rtcp.from !== null && audio.stats().rtcp.from !== null, 15_000, 'RTCP from the program')
    assert.equal(video.stats().rtcp.from, '127.0.0.1:5003')
    assert.equal(audio.stats().rtcp.from, '127.0.0.1:5005')
    // Sender reports and SDES of the video and retransmission SSRCs.
    assert.ok(video.stats().rtcp.types['200'] >= 1 && video.stats().rtcp.types['202'] >= 1, JSON.stringify(video.stats().rtcp))
    assert.ok(video.stats().rtcp.ssrcs['2222'] >= 1 && audio.stats().rtcp.ssrcs['1111'] >= 1)
    console.log(`first video packet ${video.stats().rtp.firstAt - startedAt} ms after start_stream was sent`)

    await until(() => video.stats().rtp.packets > 200, 15_000, 'video packets')
    const chosen = (video.lastSequence(2222) - 20) & 0xffff
    const retransmission = await video.nack(chosen, { waitMs: 3000 })
    assert.ok(retransmission !== null, `no retransmission of ${chosen}: ${JSON.stringify(video.stats())}`)
    assert.deepEqual([retransmission.payloadType, retransmission.ssrc, retransmission.originalSequence], [101, 2223, chosen])
    assert.ok(video.stats().receiverReportsSent >= 1)
  })

  it('sends H.264 at the chosen size and Opus at 48 kHz stereo with the announced payload types and SSRCs', async () => {
    // A few seconds of both media and the pictures the check below reads, then the stop. The sound starts once the
    // sound server has answered, which on a busy machine can be a second after the first picture; a machine that
    // passes fewer pictures a second takes longer to send them.
    await until(() => ['video', 'audio'].every((kind) => {
      const firstAt = server.receiver(kind)?.stats().rtp.firstAt
      return firstAt != null && Date.now() - firstAt > 4000
    }) && server.receiver('video').stats().rtp.markers >= 100, 60_000, 'four seconds of video and of sound, and 100 pictures')
    const stopped = await program.call('stop_stream')
    assert.equal(stopped.ok, null)
    const video = server.receiver('video').stats()
    const audio = server.receiver('audio').stats()
    assert.deepEqual(Object.keys(video.rtp.ssrcs).sort(), ['2222', '2223'])
    assert.deepEqual(Object.keys(video.rtp.payloadTypes).sort(), ['100', '101'])
    assert.deepEqual(Object.keys(audio.rtp.ssrcs), ['1111'])
    assert.deepEqual(Object.keys(audio.rtp.payloadTypes), ['96'])

    const h264 = await probeH264(server.receiver('video').writeMedia(join(dir, 'video')))
    assert.deepEqual([h264.codec, h264.width, h264.height, h264.errors], ['h264', 1280, 720, ''])
    assert.ok(h264.frames >= 90, `frames ${h264.frames}`)
    const opus = await probeOpus(server.receiver('audio').writeMedia(join(dir, 'audio')))
    assert.deepEqual([opus.codec, opus.sampleRate, opus.channels, opus.errors], ['opus', 48000, 2, ''])
    assert.ok(opus.duration > 3, `duration ${opus.duration}`)
  })
})
