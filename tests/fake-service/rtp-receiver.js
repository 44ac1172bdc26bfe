// The receiving end of one plain RTP transport: an RTP and an RTCP UDP socket on loopback that count what
// arrives (per port: payload types, SSRCs, packets, bytes), keep the H.264 and Opus payloads depacketised
// so that ffmpeg or GStreamer can decode them, answer the sender with RTCP receiver reports and, on demand,
// send a NACK and report the retransmission that answers it.

import { createSocket } from 'node:dgram'
import { writeFileSync } from 'node:fs'

export const VIDEO_PT = 100
export const VIDEO_RTX_PT = 101
export const AUDIO_PT = 96

// Media kept for decoding is capped, so that a long run does not grow without bound; counting goes on.
const MEDIA_CAP_BYTES = 64 * 1024 * 1024
const REPORT_INTERVAL_MS = 1000
const ANNEX_B_START = Buffer.from([0, 0, 0, 1])

/** Parses one RTP packet; null when it is not one. */
export function parseRtp(packet) {
  if (packet.length < 12 || packet[0] >> 6 !== 2) {
    return null
  }
  const csrcCount = packet[0] & 0x0f
  const hasExtension = (packet[0] & 0x10) !== 0
  const hasPadding = (packet[0] & 0x20) !== 0
  let offset = 12 + 4 * csrcCount
  if (hasExtension) {
    if (packet.length < offset + 4) return null
    offset += 4 + 4 * packet.readUInt16BE(offset + 2)
  }
  let end = packet.length
  if (hasPadding) {
    end -= packet[packet.length - 1]
  }
  if (offset > end) {
    return null
  }
  return {
    marker: (packet[1] & 0x80) !== 0,
    payloadType: packet[1] & 0x7f,
    sequence: packet.readUInt16BE(2),
    timestamp: packet.readUInt32BE(4),
    ssrc: packet.readUInt32BE(8),
    payload: packet.subarray(offset, end),
  }
}

/** Splits a compound RTCP packet into its parts: {type, count, ssrc, body}. */
export function parseRtcp(packet) {
  const parts = []
  let offset = 0
  while (offset + 4 <= packet.length) {
    if (packet[offset] >> 6 !== 2) break
    const length = 4 * (packet.readUInt16BE(offset + 2) + 1)
    if (offset + length > packet.length) break
    const part = packet.subarray(offset, offset + length)
    parts.push({
      type: part[1],
      count: part[0] & 0x1f,
      ssrc: part.length >= 8 ? part.readUInt32BE(4) : 0,
      body: part,
    })
    offset += length
  }
  return parts
}

/**
 * Turns H.264 RTP payloads (single NAL units, STAP-A, FU-A) into an Annex-B byte stream. A fragment whose
 * start was lost is dropped whole.
 */
export class H264Depacketizer {
  constructor() {
    this.chunks = []
    this.size = 0
    this.fragment = null
    this.counts = { single: 0, stapA: 0, fuA: 0, nalUnits: 0, dropped: 0 }
    this.nalTypes = {}
    this.lastSequence = null
  }

  push(payload, sequence) {
    if (this.lastSequence !== null && sequence !== ((this.lastSequence + 1) & 0xffff) && this.fragment !== null) {
      this.fragment = null
      this.counts.dropped += 1
    }
    this.lastSequence = sequence
    if (payload.length === 0) return
    const type = payload[0] & 0x1f
    if (type >= 1 && type <= 23) {
      this.counts.single += 1
      this.emit(payload)
    } else if (type === 24) {
      this.counts.stapA += 1
      let offset = 1
      while (offset + 2 <= payload.length) {
        const size = payload.readUInt16BE(offset)
        offset += 2
        if (size === 0 || offset + size > payload.length) break
        this.emit(payload.subarray(offset, offset + size))
        offset += size
      }
    } else if (type === 28 && payload.length >= 2) {
      this.counts.fuA += 1
      const start = (payload[1] & 0x80) !== 0
      const end = (payload[1] & 0x40) !== 0
      if (start) {
        if (this.fragment !== null) this.counts.dropped += 1
        this.fragment = [Buffer.from([(payload[0] & 0xe0) | (payload[1] & 0x1f)])]
      }
      if (this.fragment === null) return
      this.fragment.push(payload.subarray(2))
      if (end) {
        this.emit(Buffer.concat(this.fragment))
        this.fragment = null
      }
    }
  }

  emit(nal) {
    const type = nal[0] & 0x1f
    this.counts.nalUnits += 1
    this.nalTypes[type] = (this.nalTypes[type] ?? 0) + 1
    if (this.size + nal.length + 4 > MEDIA_CAP_BYTES) return
    this.chunks.push(ANNEX_B_START, Buffer.from(nal))
    this.size += nal.length + 4
  }

  annexB() {
    return Buffer.concat(this.chunks)
  }
}

/** Samples (at 48 kHz) that one Opus packet holds, from its table-of-contents byte. */
export function opusPacketSamples(packet) {
  if (packet.length === 0) return 0
  const config = packet[0] >> 3
  let frameSamples
  if (config < 12) frameSamples = [480, 960, 1920, 2880][config % 4]
  else if (config < 16) frameSamples = [480, 960][config % 2]
  else frameSamples = [120, 240, 480, 960][config % 4]
  const code = packet[0] & 3
  const frames = code === 0 ? 1 : code === 3 ? (packet.length > 1 ? packet[1] & 0x3f : 0) : 2
  return frameSamples * frames
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256)
  for (let i = 0; i < 256; i += 1) {
    let crc = i << 24
    for (let bit = 0; bit < 8; bit += 1) {
      crc = crc & 0x80000000 ? (crc << 1) ^ 0x04c11db7 : crc << 1
    }
    table[i] = crc >>> 0
  }
  return table
})()

function oggCrc(bytes) {
  let crc = 0
  for (const byte of bytes) {
    crc = ((crc << 8) ^ CRC_TABLE[((crc >>> 24) ^ byte) & 0xff]) >>> 0
  }
  return crc
}

function oggPage(packet, { serial, sequence, granule, first, last }) {
  const segments = []
  let left = packet.length
  while (left >= 255) {
    segments.push(255)
    left -= 255
  }
  segments.push(left)
  const header = Buffer.alloc(27 + segments.length)
  header.write('OggS', 0, 'latin1')
  header[5] = (first ? 0x02 : 0) | (last ? 0x04 : 0)
  header.writeBigInt64LE(BigInt(granule), 6)
  header.writeUInt32LE(serial, 14)
  header.writeUInt32LE(sequence, 18)
  header[26] = segments.length
  Buffer.from(segments).copy(header, 27)
  const page = Buffer.concat([header, packet])
  page.writeUInt32LE(oggCrc(page), 22)
  return page
}

/** Puts raw Opus packets (48 kHz, stereo) into an Ogg Opus file, one packet per page. */
export function oggOpus(packets, channels = 2) {
  const serial = 0x4b656c76
  const head = Buffer.alloc(19)
  head.write('OpusHead', 0, 'latin1')
  head[8] = 1
  head[9] = channels
  head.writeUInt16LE(312, 10)
  head.writeUInt32LE(48000, 12)
  const vendor = Buffer.from('fake media server', 'utf8')
  const tags = Buffer.alloc(8 + 4 + vendor.length + 4)
  tags.write('OpusTags', 0, 'latin1')
  tags.writeUInt32LE(vendor.length, 8)
  vendor.copy(tags, 12)
  const pages = [
    oggPage(head, { serial, sequence: 0, granule: 0, first: true, last: false }),
    oggPage(tags, { serial, sequence: 1, granule: 0, first: false, last: false }),
  ]
  let granule = 0
  packets.forEach((packet, index) => {
    granule += opusPacketSamples(packet)
    pages.push(oggPage(packet, { serial, sequence: index + 2, granule, first: false, last: index === packets.length - 1 }))
  })
  return Buffer.concat(pages)
}

function emptyPortStats() {
  return { packets: 0, bytes: 0, markers: 0, payloadTypes: {}, ssrcs: {}, from: null, firstAt: null }
}

function bump(map, key) {
  map[key] = (map[key] ?? 0) + 1
}

/**
 * Opens the two sockets of one transport. `ports` {rtpPort, rtcpPort}: 0 (the default) for free ones.
 * @returns {Promise<RtpReceiver>}
 */
export async function openRtpReceiver({ id, kind, host = '127.0.0.1', rtpPort = 0, rtcpPort = 0, onLog = () => {} }) {
  const rtpSocket = createSocket('udp4')
  const rtcpSocket = createSocket('udp4')
  const bind = (socket, port) =>
    new Promise((resolve, reject) => {
      socket.once('error', reject)
      socket.bind(port, host, () => {
        socket.off('error', reject)
        resolve()
      })
    })
  try {
    await bind(rtpSocket, rtpPort)
    await bind(rtcpSocket, rtcpPort)
  } catch (error) {
    rtpSocket.close()
    try {
      rtcpSocket.close()
    } catch {
      // never bound
    }
    throw error
  }
  return new RtpReceiver({ id, kind, host, rtpSocket, rtcpSocket, onLog })
}

export class RtpReceiver {
  constructor({ id, kind, host, rtpSocket, rtcpSocket, onLog }) {
    this.id = id
    this.kind = kind
    this.host = host
    this.rtpSocket = rtpSocket
    this.rtcpSocket = rtcpSocket
    this.rtpPort = rtpSocket.address().port
    this.rtcpPort = rtcpSocket.address().port
    this.onLog = onLog
    this.ssrc = (0x5e000000 | (Math.random() * 0xffffff)) >>> 0
    this.rtp = emptyPortStats()
    this.rtcpStats = { ...emptyPortStats(), types: {}, cnames: [] }
    this.h264 = new H264Depacketizer()
    this.opus = []
    this.opusSize = 0
    this.firstSequence = new Map()
    this.highestSequence = new Map() // ssrc -> extended highest sequence number
    this.received = new Map() // ssrc -> packets
    this.lastSenderReport = new Map() // ssrc -> {middle, at}
    this.retransmissions = []
    this.rtxSsrcs = new Set()
    this.nacksSent = []
    this.receiverReportsSent = 0
    this.rtcpPeer = null
    this.closed = false
    this.waiters = new Set()
    rtpSocket.on('message', (packet, from) => this.onRtp(packet, from))
    rtcpSocket.on('message', (packet, from) => this.onRtcp(packet, from))
    rtpSocket.on('error', () => {})
    rtcpSocket.on('error', () => {})
    this.reportTimer = setInterval(() => this.sendReceiverReport(), REPORT_INTERVAL_MS)
    this.reportTimer.unref?.()
  }

  onRtp(packet, from) {
    const now = Date.now()
    const stats = this.rtp
    stats.packets += 1
    stats.bytes += packet.length
    stats.from ??= `${from.address}:${from.port}`
    stats.firstAt ??= now
    const rtp = parseRtp(packet)
    if (rtp === null) {
      bump(stats.payloadTypes, 'invalid')
      return
    }
    bump(stats.payloadTypes, rtp.payloadType)
    bump(stats.ssrcs, rtp.ssrc)
    // The last packet of each picture carries the marker bit: markers count the pictures (resends aside).
    if (rtp.marker && rtp.payloadType !== VIDEO_RTX_PT) stats.markers += 1
    this.track(rtp)
    if (rtp.payloadType === VIDEO_RTX_PT && rtp.payload.length >= 2) {
      this.rtxSsrcs.add(rtp.ssrc)
      const retransmission = { ssrc: rtp.ssrc, payloadType: rtp.payloadType, sequence: rtp.sequence, originalSequence: rtp.payload.readUInt16BE(0), at: now }
      this.retransmissions.push(retransmission)
      this.onLog({ event: 'retransmission', transport: this.id, ...retransmission })
    } else if (this.kind === 'video' && rtp.payloadType === VIDEO_PT) {
      this.h264.push(rtp.payload, rtp.sequence)
    } else if (this.kind === 'audio' && rtp.payloadType === AUDIO_PT) {
      if (this.opusSize + rtp.payload.length <= MEDIA_CAP_BYTES) {
        this.opus.push(Buffer.from(rtp.payload))
        this.opusSize += rtp.payload.length
      }
    }
    for (const wake of this.waiters) wake()
  }

  track(rtp) {
    const previous = this.highestSequence.get(rtp.ssrc)
    if (previous === undefined) {
      this.firstSequence.set(rtp.ssrc, rtp.sequence)
      this.highestSequence.set(rtp.ssrc, rtp.sequence)
    } else {
      const cycles = previous & ~0xffff
      let extended = cycles | rtp.sequence
      if (extended < previous - 0x8000) extended += 0x10000
      else if (extended > previous + 0x8000) extended -= 0x10000
      if (extended > previous) this.highestSequence.set(rtp.ssrc, extended)
    }
    this.received.set(rtp.ssrc, (this.received.get(rtp.ssrc) ?? 0) + 1)
  }

  onRtcp(packet, from) {
    const stats = this.rtcpStats
    stats.packets += 1
    stats.bytes += packet.length
    stats.from ??= `${from.address}:${from.port}`
    stats.firstAt ??= Date.now()
    // Reports go back where the sender's RTCP comes from: its RTCP socket also receives.
    this.rtcpPeer = { address: from.address, port: from.port }
    for (const part of parseRtcp(packet)) {
      bump(stats.types, part.type)
      bump(stats.ssrcs, part.ssrc)
      if (part.type === 200 && part.body.length >= 28) {
        this.lastSenderReport.set(part.ssrc, { middle: part.body.readUInt32BE(10), at: Date.now() })
      } else if (part.type === 202) {
        this.readCnames(part)
      }
    }
  }

  readCnames(part) {
    // SDES: chunks of SSRC then items (type, length, text) up to a zero type, padded to 32 bits.
    let offset = 4
    for (let chunk = 0; chunk < part.count && offset + 4 <= part.body.length; chunk += 1) {
      offset += 4
      while (offset < part.body.length && part.body[offset] !== 0) {
        const type = part.body[offset]
        const length = part.body[offset + 1] ?? 0
        const text = part.body.subarray(offset + 2, offset + 2 + length).toString('utf8')
        if (type === 1 && !this.rtcpStats.cnames.includes(text)) this.rtcpStats.cnames.push(text)
        offset += 2 + length
      }
      offset = (offset + 4) & ~3
    }
  }

  /** Media SSRCs seen (retransmission streams left out: they are reported through their main stream). */
  mediaSsrcs() {
    return [...this.highestSequence.keys()].filter((ssrc) => !this.rtxSsrcs.has(ssrc))
  }

  receiverReport() {
    const ssrcs = this.mediaSsrcs().slice(0, 31)
    const blocks = ssrcs.map((ssrc) => {
      const block = Buffer.alloc(24)
      const highest = this.highestSequence.get(ssrc)
      const expected = highest - this.firstSequence.get(ssrc) + 1
      const lost = Math.max(0, Math.min(expected - this.received.get(ssrc), 0x7fffff))
      block.writeUInt32BE(ssrc, 0)
      block.writeUInt32BE(lost & 0xffffff, 4)
      block.writeUInt32BE(highest >>> 0, 8)
      const sr = this.lastSenderReport.get(ssrc)
      if (sr !== undefined) {
        block.writeUInt32BE(sr.middle, 16)
        block.writeUInt32BE(Math.min(0xffffffff, Math.round(((Date.now() - sr.at) / 1000) * 65536)), 20)
      }
      return block
    })
    const rr = Buffer.alloc(8)
    rr[0] = 0x80 | blocks.length
    rr[1] = 201
    rr.writeUInt16BE((8 + 24 * blocks.length) / 4 - 1, 2)
    rr.writeUInt32BE(this.ssrc, 4)
    const cname = Buffer.from('fake-media-server', 'utf8')
    const sdesLength = (4 + 4 + 2 + cname.length + 1 + 3) & ~3
    const sdes = Buffer.alloc(sdesLength)
    sdes[0] = 0x81
    sdes[1] = 202
    sdes.writeUInt16BE(sdesLength / 4 - 1, 2)
    sdes.writeUInt32BE(this.ssrc, 4)
    sdes[8] = 1
    sdes[9] = cname.length
    cname.copy(sdes, 10)
    return Buffer.concat([rr, ...blocks, sdes])
  }

  sendReceiverReport() {
    if (this.closed || this.rtcpPeer === null) return
    this.rtcpSocket.send(this.receiverReport(), this.rtcpPeer.port, this.rtcpPeer.address)
    this.receiverReportsSent += 1
  }

  /**
   * Sends a generic NACK for one sequence number of `mediaSsrc` (after a receiver report, so the sender
   * knows us) and resolves with the retransmission of that packet, or null when none came within `waitMs`.
   */
  async nack(sequence, { mediaSsrc = 2222, waitMs = 2000 } = {}) {
    if (this.rtcpPeer === null) {
      throw new Error(`transport ${this.id} has had no RTCP from its sender yet, so there is nowhere to send a NACK`)
    }
    this.sendReceiverReport()
    const packet = Buffer.alloc(16)
    packet[0] = 0x81 // version 2, FMT 1: generic NACK
    packet[1] = 205
    packet.writeUInt16BE(3, 2)
    packet.writeUInt32BE(this.ssrc, 4)
    packet.writeUInt32BE(mediaSsrc, 8)
    packet.writeUInt16BE(sequence & 0xffff, 12)
    packet.writeUInt16BE(0, 14)
    const sentAt = Date.now()
    this.rtcpSocket.send(packet, this.rtcpPeer.port, this.rtcpPeer.address)
    this.nacksSent.push({ sequence, mediaSsrc, at: sentAt })
    this.onLog({ event: 'nack', transport: this.id, sequence, mediaSsrc })
    return this.waitFor(
      () => this.retransmissions.find((r) => r.originalSequence === (sequence & 0xffff) && r.at >= sentAt) ?? null,
      waitMs,
    )
  }

  waitFor(find, waitMs) {
    return new Promise((resolve) => {
      const check = () => {
        const found = find()
        if (found !== null) {
          done(found)
        }
      }
      const done = (value) => {
        clearTimeout(timer)
        this.waiters.delete(check)
        resolve(value)
      }
      const timer = setTimeout(() => done(null), waitMs)
      this.waiters.add(check)
      check()
    })
  }

  /** The highest sequence number seen of a media SSRC (16-bit), or null. */
  lastSequence(ssrc) {
    const highest = this.highestSequence.get(ssrc)
    return highest === undefined ? null : highest & 0xffff
  }

  stats() {
    return {
      id: this.id,
      kind: this.kind,
      rtpPort: this.rtpPort,
      rtcpPort: this.rtcpPort,
      rtp: { ...this.rtp, payloadTypes: { ...this.rtp.payloadTypes }, ssrcs: { ...this.rtp.ssrcs } },
      rtcp: { ...this.rtcpStats, types: { ...this.rtcpStats.types }, ssrcs: { ...this.rtcpStats.ssrcs }, cnames: [...this.rtcpStats.cnames] },
      h264: this.kind === 'video' ? { ...this.h264.counts, nalTypes: { ...this.h264.nalTypes }, bytes: this.h264.size } : null,
      opus: this.kind === 'audio' ? { packets: this.opus.length, bytes: this.opusSize } : null,
      retransmissions: this.retransmissions.map((r) => ({ ...r })),
      nacksSent: this.nacksSent.length,
      receiverReportsSent: this.receiverReportsSent,
    }
  }

  /** Writes what arrived in decodable form: "<base>.h264" (Annex-B) or "<base>.opus" (Ogg Opus). */
  writeMedia(base) {
    if (this.kind === 'video') {
      const path = `${base}.h264`
      writeFileSync(path, this.h264.annexB())
      return path
    }
    const path = `${base}.opus`
    writeFileSync(path, oggOpus(this.opus))
    return path
  }

  close() {
    if (this.closed) return
    this.closed = true
    clearInterval(this.reportTimer)
    this.rtpSocket.close()
    this.rtcpSocket.close()
  }
}
