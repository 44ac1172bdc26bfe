#!/usr/bin/env node
// Runs the whole fake service for a person or a script: the REST interface, the release downloads and the
// media server on loopback, under a throw-away CA.
//
//   node tests/fake-service/cli.js [--port 0] [--quiet] [--receipt-every SECONDS]
//
// Standard error: a short summary for a person (addresses, the CA file, how to sign in). Standard output:
// one JSON object per line; first {"event":"listening","host","origin","caFile","sfuWsUrl","email","password"},
// then {"event":"request",...} for every request answered and {"event":"media",...} for the media server's
// log (unless --quiet). Standard input: one JSON command per line, each acknowledged with {"event":"done"}
// or {"event":"command-error","message"}:
//   {"mode":"chat-send","value":"rate-limited"}       {"mode":"unsupported","value":null}   (null: off)
//   {"chat":"producer-video-1","userId":2,"name":"Ann","body":"hi"}
//   {"viewers":3}                                      {"streamEnded":true}
//   {"connected":"instagram","value":true}
//   {"publish":{"version":"0.7.7","archive":"/path/app.tar.gz","signatureFile":"/path/app.tar.gz.minisig"}}
//   {"requests":true}                                  (prints the request log)
// The service stops when standard input ends or on {"stop":true}. With --receipt-every, standard error gets a
// line per media transport every so many seconds while packets arrive: what the media server received.

import { readFile } from 'node:fs/promises'
import { createInterface } from 'node:readline'
import { parseArgs } from 'node:util'
import { startService } from './service.js'

const { values } = parseArgs({
  options: {
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '0' },
    quiet: { type: 'boolean', default: false },
    'receipt-every': { type: 'string', default: '0' },
  },
})

const print = (entry) =>
  process.stdout.write(JSON.stringify(entry, (_key, value) => (typeof value === 'bigint' ? value.toString() : value)) + '\n')

const summary = ({ method, path, status, bodyLength }) => ({ method, path, status, bodyLength })

const service = await startService({
  host: values.host,
  port: Number(values.port),
  onRequest: values.quiet ? undefined : (record) => print({ event: 'request', ...summary(record) }),
  onMediaLog: values.quiet ? undefined : (entry) => print({ event: 'media', ...entry }),
})
const user = service.users[0]
print({
  event: 'listening',
  host: service.host,
  origin: service.origin,
  caFile: service.caFile,
  sfuWsUrl: service.sfuWsUrl,
  updaterEndpoint: service.updater?.manifestUrl,
  email: user.email,
  password: user.password,
})
process.stderr.write(
  [
    'Kelvane fake service on loopback',
    `  REST and downloads: ${service.origin}   (KELVANE_SERVICE_HOST=${service.host})`,
    `  media server:       ${service.sfuWsUrl}`,
    `  release manifest:   ${service.updater?.manifestUrl}`,
    `  test CA:            ${service.caFile}   (KELVANE_TEST_CA_FILE; trusted by nothing else)`,
    `  sign in with:       ${user.email} / ${user.password}`,
    '',
  ].join('\n'),
)

async function run(command) {
  if ('mode' in command) {
    service.setMode(command.mode, command.value)
  } else if ('chat' in command) {
    return { message: service.chat.addViewerMessage(command.chat, command) }
  } else if ('viewers' in command) {
    return { connections: service.mediaServer.pushViewerCount(command.viewers) }
  } else if ('streamEnded' in command) {
    return { connections: service.mediaServer.pushStreamEnded() }
  } else if ('connected' in command) {
    service.autopost.setConnected(command.connected, command.value !== false)
  } else if ('publish' in command) {
    const { signatureFile, ...release } = command.publish
    const signature = release.signature ?? (await readFile(signatureFile, 'utf8'))
    return { manifest: service.updater.publish({ ...release, signature }) }
  } else if ('requests' in command) {
    return { requests: service.state.requests.map(summary) }
  } else if ('stop' in command) {
    await stop()
  } else {
    throw new Error(`unknown command: ${JSON.stringify(command)}`)
  }
  return {}
}

const megabytes = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`
const pairs = (map) => Object.entries(map).map(([key, count]) => `${key} (${count})`).join(', ')

// One line per transport that received something new since the last summary.
function receiptLines(stats, last) {
  const lines = []
  for (const transport of stats) {
    if (transport.rtp.packets === (last.get(transport.id) ?? 0)) continue
    last.set(transport.id, transport.rtp.packets)
    const media =
      transport.kind === 'video'
        ? `${(transport.h264.nalTypes[1] ?? 0) + (transport.h264.nalTypes[5] ?? 0)} H.264 slices (${transport.h264.nalTypes[5] ?? 0} key), ` +
          `${transport.retransmissions.length} resent`
        : `${transport.opus.packets} Opus packets`
    lines.push(
      `[media server] ${transport.kind} ${transport.id}: ${transport.rtp.packets} RTP packets, ${megabytes(transport.rtp.bytes)}; ` +
        `payload types ${pairs(transport.rtp.payloadTypes)}; SSRCs ${pairs(transport.rtp.ssrcs)}; ${media}; ` +
        `${transport.rtcp.packets} RTCP packets from the sender`,
    )
  }
  return lines
}

const receiptSeconds = Number(values['receipt-every'])
if (receiptSeconds > 0) {
  const last = new Map()
  setInterval(() => {
    for (const line of receiptLines(service.mediaServer.stats(), last)) process.stderr.write(line + '\n')
  }, receiptSeconds * 1000).unref()
}

let stopping = false
async function stop() {
  if (stopping) return
  stopping = true
  await service.stop()
  process.exit(0)
}

const lines = createInterface({ input: process.stdin })
lines.on('line', async (line) => {
  if (line.trim() === '') return
  try {
    print({ event: 'done', ...(await run(JSON.parse(line))) })
  } catch (error) {
    print({ event: 'command-error', message: String(error.message ?? error) })
  }
})
lines.on('close', stop)
process.on('SIGINT', stop)
process.on('SIGTERM', stop)
