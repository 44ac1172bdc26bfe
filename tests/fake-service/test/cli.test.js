// The fake media server as a process of its own, as a person or a test drives it: wss with its throw-away
// CA, the events socket's commands, and the token check on both sockets.

import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { createInterface } from 'node:readline'
import { afterAll, describe, it } from 'vitest'
import { fileURLToPath } from 'node:url'
import * as flatbuffers from 'flatbuffers'
import { WebSocket } from 'ws'
import { FrameType, decodeFrame, encodeFrame } from '../frames.js'
import { Method, StartStreamRequest, StopStreamRequest } from '../generated/tables.js'
import { until } from './support.js'

const cli = fileURLToPath(new URL('../media-server-cli.js', import.meta.url))

function startCli(args) {
  const child = spawn(process.execPath, [cli, ...args], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = []
  createInterface({ input: child.stdout }).on('line', (line) => lines.push(JSON.parse(line)))
  return {
    lines,
    send: (command) => child.stdin.write(JSON.stringify(command) + '\n'),
    stop: () => new Promise((resolve) => (child.exitCode !== null ? resolve() : (child.once('exit', resolve), child.stdin.end()))),
  }
}

describe('the media server process', () => {
  const running = []
  afterAll(() => Promise.all(running.map((server) => server.stop())))

  it('serves wss with its own CA, sends StartStream and StopStream to the events socket, and refuses a bad token with 401', async () => {
    const server = startCli(['--tls', '--token', 'T0'])
    running.push(server)
    const listening = await until(() => server.lines.find((line) => line.event === 'listening'), 10_000, 'listening')
    assert.match(listening.sfuWsUrl, /^wss:\/\/127\.0\.0\.1:\d+$/)
    const ca = readFileSync(listening.caFile, 'utf8')

    const refused = await new Promise((resolve) => {
      const socket = new WebSocket(`${listening.sfuWsUrl}/events?v=1&auth=wrong`, { ca })
      socket.once('unexpected-response', (_request, response) => resolve(response.statusCode))
      socket.once('open', () => resolve('open'))
      socket.once('error', () => {})
    })
    assert.equal(refused, 401)
    const untrusted = await new Promise((resolve) => {
      const socket = new WebSocket(`${listening.sfuWsUrl}/events?v=1&auth=T0`)
      socket.once('open', () => resolve('open'))
      socket.once('error', (error) => resolve(error.code))
    })
    assert.equal(untrusted, 'UNABLE_TO_VERIFY_LEAF_SIGNATURE')

    const events = new WebSocket(`${listening.sfuWsUrl}/events?v=1&auth=T0`, { ca })
    const frames = []
    events.on('message', (data) => {
      const frame = decodeFrame(new Uint8Array(data))
      frames.push(frame)
      // Answered as the page does: at once, with the empty response.
      if (frame.type === FrameType.Request) events.send(encodeFrame(FrameType.Response, frame.id, frame.method))
    })
    await new Promise((resolve, reject) => (events.once('open', resolve), events.once('error', reject)))
    await until(() => server.lines.find((line) => line.event === 'connected' && line.channel === 'events'), 5000, 'the events connection')

    server.send({ push: 'StartStream', requestId: 'r1', access: 'private', requestedBy: 'Claude' })
    server.send({ push: 'StopStream', requestId: 'r2' })
    server.send({ push: 'ViewerCount', count: 2 }) // signalling only: the events socket gets nothing
    await until(() => server.lines.filter((line) => line.event === 'response' && line.channel === 'events').length === 2, 5000, 'answers')
    assert.deepEqual(frames.map((frame) => [frame.type, Method[frame.method]]), [[FrameType.Request, 'StartStream'], [FrameType.Request, 'StopStream']])
    const start = StartStreamRequest.getRootAsStartStreamRequest(new flatbuffers.ByteBuffer(frames[0].body)).unpack()
    const stop = StopStreamRequest.getRootAsStopStreamRequest(new flatbuffers.ByteBuffer(frames[1].body)).unpack()
    assert.deepEqual({ ...start }, { requestId: 'r1', access: 'private', requestedBy: 'Claude' })
    assert.deepEqual({ ...stop }, { requestId: 'r2', requestedBy: null })
    const dones = server.lines.filter((line) => line.event === 'done').map((line) => line.result)
    assert.deepEqual(dones, [1, 1, 0])

    // A new token: the old one is refused from now on.
    server.send({ token: 'T1' })
    server.send({ stats: true })
    await until(() => server.lines.filter((line) => line.event === 'done').length === 5, 5000, 'the token and stats commands')
    assert.deepEqual(server.lines.filter((line) => line.event === 'done').at(-1).result, [])
    server.send({ nack: { kind: 'video', sequence: 1 } })
    const failed = await until(() => server.lines.find((line) => line.event === 'command-error'), 5000, 'the NACK without a transport')
    assert.equal(failed.message, 'no transport of that kind yet')
    const again = await new Promise((resolve) => {
      const socket = new WebSocket(`${listening.sfuWsUrl}/?v=1&auth=T0`, { ca })
      socket.once('unexpected-response', (_request, response) => resolve(response.statusCode))
      socket.once('open', () => resolve('open'))
      socket.once('error', () => {})
    })
    assert.equal(again, 401)
    events.close()
  })
})
