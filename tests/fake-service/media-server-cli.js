#!/usr/bin/env node
// Runs the fake media server as a process of its own, for tests that drive the page or the program.
//
//   node tests/fake-service/media-server-cli.js [--host 127.0.0.1] [--port 0] [--token T]
//        [--transports '{"video":{"ip":"127.0.0.1","port":5004,"rtcpPort":5005},"audio":{...}}']
//
// Standard output: one JSON object per line; first {"event":"listening","url":...,"port":...}, then every
// log entry of the server. Standard input: one JSON command per line:
//   {"push":"ViewerCount","count":3}             {"push":"ChatDeleted","ids":["1","2"]}
//   {"push":"ChatMessage","id":"5","userId":7,"name":"Ann","body":"hi","sentAt":"1700000000000"}
//   {"push":"StreamEnded"}                       {"drop":true}  (closes every connection)
// A push may carry "asRequest":true to be sent as a request instead of a notification. Each command is
// acknowledged with {"event":"done",...} or {"event":"command-error","message":...}. The server stops
// when standard input ends.

import { createInterface } from 'node:readline'
import { parseArgs } from 'node:util'
import { startFakeMediaServer } from './media-server.js'

const { values } = parseArgs({
  options: {
    host: { type: 'string', default: '127.0.0.1' },
    port: { type: 'string', default: '0' },
    token: { type: 'string' },
    transports: { type: 'string' },
  },
})

const print = (entry) =>
  process.stdout.write(JSON.stringify(entry, (_key, value) => (typeof value === 'bigint' ? value.toString() : value)) + '\n')

const server = await startFakeMediaServer({
  host: values.host,
  port: Number(values.port),
  token: values.token,
  transports: values.transports === undefined ? undefined : JSON.parse(values.transports),
  onLog: print,
})
print({ event: 'listening', url: server.url, port: server.port })

function run(command) {
  const options = { asRequest: command.asRequest === true }
  switch (command.push) {
    case 'ViewerCount':
      return server.pushViewerCount(command.count, options)
    case 'ChatMessage':
      return server.pushChatMessage(command, options)
    case 'ChatDeleted':
      return server.pushChatDeleted(command.ids, options)
    case 'StreamEnded':
      return server.pushStreamEnded(options)
    case undefined:
      if (command.drop === true) {
        server.dropConnections()
        return server.connectionCount()
      }
    // falls through
    default:
      throw new Error(`unknown command ${JSON.stringify(command)}`)
  }
}

const lines = createInterface({ input: process.stdin })
lines.on('line', (line) => {
  if (line.trim() === '') {
    return
  }
  try {
    const command = JSON.parse(line)
    print({ event: 'done', command, connections: run(command) })
  } catch (error) {
    print({ event: 'command-error', message: error instanceof Error ? error.message : String(error) })
  }
})
lines.on('close', async () => {
  await server.close()
  process.exit(0)
})
