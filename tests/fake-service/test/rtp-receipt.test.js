// The fake media server's RTP receipt fed by a real GStreamer sender (gst-launch with the system plugins):
// the ports it hands out really receive, what it counts matches what was sent, and what it keeps decodes.

import assert from 'node:assert/strict'
import { createSocket } from 'node:dgram'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, it } from 'vitest'
import { startFakeMediaServer } from '../media-server.js'
import { H264Depacketizer, oggOpus, opusPacketSamples, parseRtcp } from '../rtp-receiver.js'
import { probeH264, probeOpus, requestTransport, runToEnd, until } from './support.js'

const WIDTH = 640
const HEIGHT = 360
const FRAMES = 60

describe('RTP receipt from a GStreamer sender', () => {
  let server
  let dir
  let video
  let audio

  beforeAll(async () => {
    server = await startFakeMediaServer()
    dir = mkdtempSync(join(tmpdir(), 'kelvane-rtp-'))
    video = await requestTransport(server, 'video')
    audio = await requestTransport(server, 'audio')
    // The sender announces what the program sends with: H.264 PT 100 SSRC 2222, Opus PT 96 SSRC 1111; its
    // RTCP goes to the RTCP ports. STAP-A (SPS+PPS) and FU-A (slices over 1,000 bytes) both occur.
    // Now and then gst-launch stays on after its end of stream, waiting on rtpbin's last RTCP. What it sent is
    // judged below by what arrived, so a sender stopped after its time is no failure of its own.
    await runToEnd('gst-launch-1.0', ['-q', 'rtpbin', 'name=rtp',
      'videotestsrc', `num-buffers=${FRAMES}`, 'pattern=ball', '!', `video/x-raw,width=${WIDTH},height=${HEIGHT},framerate=30/1`, '!',
      'videoconvert', '!', 'video/x-raw,format=I420', '!', 'x264enc', 'tune=zerolatency', 'threads=1', 'key-int-max=30', 'bitrate=2000', '!',
      'rtph264pay', 'pt=100', 'ssrc=2222', 'mtu=1000', 'config-interval=-1', 'aggregate-mode=zero-latency', '!',
      'rtp.send_rtp_sink_0', 'rtp.send_rtp_src_0', '!', 'udpsink', `host=${video.ip}`, `port=${video.port}`,
      'rtp.send_rtcp_src_0', '!', 'udpsink', `host=${video.ip}`, `port=${video.rtcpPort}`, 'sync=false', 'async=false',
      'audiotestsrc', 'num-buffers=100', 'samplesperbuffer=960', 'wave=sine', '!', 'audio/x-raw,rate=48000,channels=2', '!',
      'opusenc', '!', 'rtpopuspay', 'pt=96', 'ssrc=1111', '!',
      'rtp.send_rtp_sink_1', 'rtp.send_rtp_src_1', '!', 'udpsink', `host=${audio.ip}`, `port=${audio.port}`,
      'rtp.send_rtcp_src_1', '!', 'udpsink', `host=${audio.ip}`, `port=${audio.rtcpPort}`, 'sync=false', 'async=false',
    ], { ms: 30_000 }).catch((error) => {
      if (!/ended with SIGKILL/.test(error.message)) throw error
    })
    await until(() => server.receiver('video').stats().rtcp.packets > 0, 5000, 'RTCP')
  }, 120_000)

  afterAll(async () => {
    await server?.close()
    if (dir) rmSync(dir, { recursive: true, force: true })
  })

  it('hands out ports it listens on and counts per port what arrived', () => {
    const [videoStats, audioStats] = server.stats()
    assert.deepEqual([videoStats.rtpPort, videoStats.rtcpPort, audioStats.rtpPort, audioStats.rtcpPort],
      [video.port, video.rtcpPort, audio.port, audio.rtcpPort])
    assert.equal(video.ip, '127.0.0.1')
    assert.deepEqual(Object.keys(videoStats.rtp.payloadTypes), ['100'])
    assert.deepEqual(Object.keys(videoStats.rtp.ssrcs), ['2222'])
    assert.deepEqual(Object.keys(audioStats.rtp.payloadTypes), ['96'])
    assert.deepEqual(Object.keys(audioStats.rtp.ssrcs), ['1111'])
    // 100 buffers of 20 ms of sound: one Opus packet each, and the encoder's tail at the end of the stream.
    assert.ok(audioStats.rtp.packets >= 100 && audioStats.rtp.packets <= 102, `audio packets ${audioStats.rtp.packets}`)
    assert.ok(videoStats.rtp.packets > FRAMES, `video packets ${videoStats.rtp.packets}`)
    assert.ok(videoStats.rtp.bytes > videoStats.rtp.packets * 12)
    assert.equal(videoStats.h264.dropped, 0)
    assert.ok(videoStats.h264.stapA > 0 && videoStats.h264.fuA > 0, JSON.stringify(videoStats.h264))
    // The sender's reports arrived on the RTCP ports with its cname.
    assert.ok(videoStats.rtcp.types['200'] >= 1 || videoStats.rtcp.types['203'] >= 1, JSON.stringify(videoStats.rtcp))
    assert.equal(videoStats.rtcp.ssrcs['2222'] > 0, true)
  })

  it('keeps video that decodes at the size sent and sound that decodes at 48 kHz stereo', async () => {
    const h264 = await probeH264(server.receiver('video').writeMedia(join(dir, 'video')))
    assert.deepEqual({ ...h264, frames: undefined }, { codec: 'h264', width: WIDTH, height: HEIGHT, frames: undefined, errors: '' })
    assert.equal(h264.frames, FRAMES)
    const opus = await probeOpus(server.receiver('audio').writeMedia(join(dir, 'audio')))
    assert.deepEqual({ codec: opus.codec, sampleRate: opus.sampleRate, channels: opus.channels, packets: opus.packets, errors: opus.errors },
      { codec: 'opus', sampleRate: 48000, channels: 2, packets: server.receiver('audio').stats().rtp.packets, errors: '' })
    assert.ok(opus.duration >= 1.99 && opus.duration <= 2.05, `duration ${opus.duration}`)
  })
})

describe('receiver reports and NACK', () => {
  it('reports to where the sender\'s RTCP comes from, and a NACK names the chosen packet of SSRC 2222', async () => {
    const server = await startFakeMediaServer()
    const sender = createSocket('udp4')
    try {
      const transport = await requestTransport(server, 'video')
      await new Promise((resolve) => sender.bind(0, '127.0.0.1', resolve))
      const received = []
      sender.on('message', (packet) => received.push(...parseRtcp(packet)))
      // A few RTP packets of SSRC 2222 from sequence 65530 on (wrapping), then a sender report.
      for (let i = 0; i < 10; i += 1) {
        const rtp = Buffer.alloc(14)
        rtp[0] = 0x80
        rtp[1] = 100
        rtp.writeUInt16BE((65530 + i) & 0xffff, 2)
        rtp.writeUInt32BE(i * 3000, 4)
        rtp.writeUInt32BE(2222, 8)
        rtp[12] = 0x41 // a non-IDR slice
        sender.send(rtp, transport.port, '127.0.0.1')
      }
      const sr = Buffer.alloc(28)
      sr[0] = 0x80
      sr[1] = 200
      sr.writeUInt16BE(6, 2)
      sr.writeUInt32BE(2222, 4)
      sr.writeUInt32BE(0x11223344, 8)
      sr.writeUInt32BE(0x55667788, 12)
      await until(() => server.receiver('video').stats().rtp.packets === 10, 2000, 'RTP')
      sender.send(sr, transport.rtcpPort, '127.0.0.1')
      const rr = await until(() => received.find((part) => part.type === 201), 3000, 'a receiver report')
      assert.equal(rr.count, 1)
      assert.equal(rr.body.readUInt32BE(8), 2222)
      assert.equal(rr.body.readUInt32BE(12) & 0xffffff, 0) // nothing lost
      assert.equal(rr.body.readUInt32BE(16), 0x10000 + 3) // extended highest sequence after the wrap
      assert.equal(rr.body.readUInt32BE(24), 0x33445566) // last SR: the middle of its NTP time

      // No retransmission comes from this sender: the NACK is sent and reported unanswered.
      const answer = await server.receiver('video').nack(65533, { waitMs: 300 })
      assert.equal(answer, null)
      const nack = await until(() => received.find((part) => part.type === 205), 2000, 'a NACK')
      assert.equal(nack.count, 1) // FMT 1: generic NACK
      assert.equal(nack.body.readUInt32BE(8), 2222)
      assert.equal(nack.body.readUInt16BE(12), 65533)
      assert.equal(nack.body.readUInt16BE(14), 0)

      // A retransmission (PT 101, SSRC 2223, the original sequence number first) is reported as such.
      const waiting = server.receiver('video').nack(65534, { waitMs: 3000 })
      const rtx = Buffer.alloc(15)
      rtx[0] = 0x80
      rtx[1] = 101
      rtx.writeUInt16BE(7, 2)
      rtx.writeUInt32BE(2223, 8)
      rtx.writeUInt16BE(65534, 12)
      rtx[14] = 0x41
      await until(() => received.filter((part) => part.type === 205).length === 2, 2000, 'the second NACK')
      sender.send(rtx, transport.port, '127.0.0.1')
      assert.deepEqual({ ...(await waiting), at: 0 }, { ssrc: 2223, payloadType: 101, sequence: 7, originalSequence: 65534, at: 0 })
    } finally {
      sender.close()
      await server.close()
    }
  })
})

describe('depacketising and containers', () => {
  it('rebuilds NAL units from single packets, STAP-A and FU-A, and drops a fragment whose middle was lost', () => {
    const depacketizer = new H264Depacketizer()
    const sps = Buffer.from([0x67, 1, 2, 3])
    const pps = Buffer.from([0x68, 4])
    const stapA = Buffer.concat([Buffer.from([0x78, 0, 4]), sps, Buffer.from([0, 2]), pps])
    depacketizer.push(stapA, 1)
    // An IDR slice 0x65 a b c d in three fragments.
    depacketizer.push(Buffer.from([0x7c, 0x85, 0xa]), 2)
    depacketizer.push(Buffer.from([0x7c, 0x05, 0xb]), 3)
    depacketizer.push(Buffer.from([0x7c, 0x45, 0xc, 0xd]), 4)
    depacketizer.push(Buffer.from([0x41, 9]), 5)
    // A fragmented slice whose second packet (7) never came.
    depacketizer.push(Buffer.from([0x7c, 0x81, 1]), 6)
    depacketizer.push(Buffer.from([0x7c, 0x41, 3]), 8)
    const start = [0, 0, 0, 1]
    assert.deepEqual([...depacketizer.annexB()], [...start, ...sps, ...start, ...pps, ...start, 0x65, 0xa, 0xb, 0xc, 0xd, ...start, 0x41, 9])
    assert.deepEqual(depacketizer.counts, { single: 1, stapA: 1, fuA: 5, nalUnits: 4, dropped: 1 })
  })

  it('counts Opus samples by the packet\'s table of contents and writes pages whose granules add up', () => {
    // CELT 20 ms (config 31), one frame; SILK 60 ms (config 3), two frames; CELT 2.5 ms, code 3 with 4 frames.
    assert.deepEqual([opusPacketSamples(Buffer.from([0xf8])), opusPacketSamples(Buffer.from([0x19])), opusPacketSamples(Buffer.from([0x83, 4]))],
      [960, 5760, 480])
    const file = oggOpus([Buffer.from([0xf8, 1]), Buffer.from([0xf8, 2])])
    const pages = []
    for (let offset = 0; offset < file.length; ) {
      assert.equal(file.toString('latin1', offset, offset + 4), 'OggS')
      const segments = file[offset + 26]
      let size = 27 + segments
      for (let i = 0; i < segments; i += 1) size += file[offset + 27 + i]
      pages.push({ flags: file[offset + 5], granule: Number(file.readBigInt64LE(offset + 6)) })
      offset += size
    }
    assert.deepEqual(pages, [{ flags: 2, granule: 0 }, { flags: 0, granule: 0 }, { flags: 0, granule: 960 }, { flags: 4, granule: 1920 }])
  })
})
