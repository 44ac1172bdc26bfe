#!/usr/bin/env node
// Runs the fake media server as a process of its own, for tests that drive the page or the program, and for
// a person trying the program against it.
//
//   node tests/fake-service/media-server-cli.js [--host 127.0.0.1] [--port 0] [--token T]
//        [--tls | --tls-key server.key --tls-cert server.pem]
//        [--transports '{"video":{"port":41000,"rtcpPort":41001},"audio":{...}}']
//
// --tls makes a throw-away CA and a certificate for 127.0.0.1 and serves wss; the listening line names the
// CA file to trust. Without --transports every CreateProducerPlainTransport gets free UDP ports.
//
// Standard output: one JSON object per line; first {"event":"listening","url":...,"sfuWsUrl":...,"port":...,
// "caFile":...}, then every log entry of the server. Standard input: one JSON command per line:
//   {"push":"ViewerCount","count":3}             {"push":"ChatDeleted","ids":["1","2"]}
//   {"push":"ChatMessage","id":"5","userId":7,"name":"Ann","body":"hi","sentAt":"1700000000000"}
//   {"push":"StreamEnded"}
//   {"push":"StartStream","requestId":"r1","access":"private","requestedBy":"Claude"}   (events socket)
//   {"push":"StopStream","requestId":"r2","requestedBy":"Claude"}                       (events socket)
//   {"drop":true} or {"drop":"events"} / {"drop":"signalling"}  (closes connections)
//   {"token":"T2"}                                (accept only this token from now on; null: any)
//   {"stats":true}                                (RTP/RTCP receipt of every transport handed out)
//   {"producers":true}                            (announced producers and when ProducerClosed came)
//   {"nack":{"kind":"video","sequence":1234}}     (sequence "recent": a packet 10 behind the newest)
//   {"writeMedia":{"dir":"/tmp/x"}}               (newest video as .h264 Annex-B, audio as .opus Ogg)
// A push to the signalling socket may carry "asRequest":true to be sent as a request instead of a
// notification; StartStream and StopStream go as requests unless "asRequest":false. Each command is
// answered with {"event":"done","command":...,"result":...} or {"event":"command-error","message":...}.
// The server stops when standard input ends.

import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { parseArgs } from 'node:util'
import { startFakeMediaServer } from './media-server.js'
import { makeTestCertificates } from './tls.js'

const { values } = parseArgs({
  options: {
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '0' },
    token: { type: 'string' },
    tls: { type: 'boolean', default: false },
    'tls-key': { type: 'string' },
    'tls-cert': { type: 'string' },
    transports: { type: 'string' },
  },
})

const print = (entry) =>
  process.stdout.write(JSON.stringify(entry, (_key, value) => (typeof value === 'bigint' ? value.toString() : value)) + '\n')

let tls
let caFile = null
if (values['tls-key'] !== undefined || values['tls-cert'] !== undefined) {
  tls = { key: readFileSync(values['tls-key']), cert: readFileSync(values['tls-cert']) }
} else if (values.tls) {
  const ca = await makeTestCertificates()
  tls = { key: ca.key, cert: ca.cert }
  caFile = ca.caFile
}

const server = await startFakeMediaServer({
  host: values.host,
  port: Number(values.port),
  token: values.token,
  tls,
  transports: values.transports === undefined ? undefined : JSON.parse(values.transports),
  onLog: print,
})
print({ event: 'listening', url: server.url, sfuWsUrl: server.sfuWsUrl, port: server.port, caFile })

async function run(command) {
  const options = command.asRequest === undefined ? {} : { asRequest: command.asRequest === true }
  switch (command.push) {
    case 'ViewerCount':
      return server.pushViewerCount(command.count, options)
    case 'ChatMessage':
      return server.pushChatMessage(command, options)
    case 'ChatDeleted':
      return server.pushChatDeleted(command.ids, options)
    case 'StreamEnded':
      return server.pushStreamEnded(options)
    case 'StartStream':
      return server.pushStartStream(command, options)
    case 'StopStream':
      return server.pushStopStream(command, options)
    case undefined:
      break
    default:
      throw new Error(`unknown push ${command.push}`)
  }
  if (command.drop !== undefined) {
    server.dropConnections(command.drop === true ? 'all' : command.drop)
    return server.connectionCount('signalling') + server.connectionCount('events')
  }
  if ('token' in command) {
    server.setToken(command.token ?? undefined)
    return true
  }
  if (command.stats === true) {
    return server.stats()
  }
  if (command.producers === true) {
    return server.producers()
  }
  if (command.nack !== undefined) {
    const receiver = server.receiver(command.nack.kind ?? 'video')
    if (receiver === null) throw new Error('no transport of that kind yet')
    let sequence = command.nack.sequence
    if (sequence === 'recent') {
      const last = receiver.lastSequence(command.nack.mediaSsrc ?? 2222)
      if (last === null) throw new Error('no packet received yet')
      sequence = (last - 10) & 0xffff
    }
    const retransmission = await receiver.nack(sequence, { mediaSsrc: command.nack.mediaSsrc ?? 2222, waitMs: command.nack.waitMs ?? 2000 })
    return { sequence, retransmission }
  }
  if (command.writeMedia !== undefined) {
    const written = {}
    for (const kind of ['video', 'audio']) {
      const receiver = server.receiver(kind)
      if (receiver !== null) written[kind] = receiver.writeMedia(join(command.writeMedia.dir, receiver.id))
    }
    return written
  }
  throw new Error(`unknown command ${JSON.stringify(command)}`)
}

const lines = createInterface({ input: process.stdin })
lines.on('line', (line) => {
  if (line.trim() === '') {
    return
  }
  let command
  try {
    command = JSON.parse(line)
  } catch (error) {
    print({ event: 'command-error', message: error.message })
    return
  }
  run(command).then(
    (result) => print({ event: 'done', command, result, connections: server.connectionCount() }),
    (error) => print({ event: 'command-error', command, message: error instanceof Error ? error.message : String(error) }),
  )
})
lines.on('close', async () => {
  await server.close()
  process.exit(0)
})
