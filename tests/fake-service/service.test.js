import { existsSync } from 'node:fs'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { startService } from './service.js'
import { call } from './test-client.js'

describe('the fake service core', () => {
  let service

  beforeAll(async () => {
    service = await startService({ mediaServer: false })
  })

  afterAll(async () => {
    await service?.stop()
  })

  test('speaks HTTPS on loopback under its own CA, which nothing else trusts', async () => {
    expect(service.host).toMatch(/^127\.0\.0\.1:\d+$/)
    expect(service.origin).toBe(`https://${service.host}`)
    const trusted = await call(service, 'GET', '/api/user')
    expect(trusted.status).toBe(401)
    await expect(call(service, 'GET', '/api/user', { ca: null })).rejects.toThrow(/certificate/i)
  })

  test('records every request with its token and JSON body, and answers unknown paths 404', async () => {
    const before = service.state.requests.length
    await call(service, 'POST', '/api/login', { json: { email: 'x@y.z', password: 'p' }, token: 'abc' })
    const missing = await call(service, 'GET', '/api/nothing/here?x=1')
    expect(missing.status).toBe(404)
    const wrongMethod = await call(service, 'DELETE', '/api/user')
    expect(wrongMethod.status).toBe(405)
    const seen = service.state.requests.slice(before)
    expect(seen.map(({ method, path, status }) => [method, path, status])).toEqual([
      ['POST', '/api/login', 401],
      ['GET', '/api/nothing/here', 404],
      ['DELETE', '/api/user', 405],
    ])
    expect(seen[0].token).toBe('abc')
    expect(seen[0].json).toEqual({ email: 'x@y.z', password: 'p' })
    expect(seen[1].query).toEqual({ x: '1' })
  })

  test('routes added by a test take decoded parameters and may replace a module route', async () => {
    service.route('GET', '/api/echo/:first/:second', async (req) => ({ json: { params: req.params, query: req.query } }))
    const echoed = await call(service, 'GET', '/api/echo/a%20b/c%2Fd?k=v')
    expect(echoed.status).toBe(200)
    expect(echoed.json).toEqual({ params: { first: 'a b', second: 'c/d' }, query: { k: 'v' } })
    service.route('GET', '/api/echo/:first/:second', async () => ({ status: 418, json: { replaced: true } }))
    expect((await call(service, 'GET', '/api/echo/1/2')).status).toBe(418)
  })

  test.each([
    ['unsupported', true, { message: 'This version of Kelvane is no longer supported. Please update to continue.' }],
    ['unsupported', 'Please install 0.8.', { message: 'Please install 0.8.' }],
    ['unsupported-bare', true, null],
  ])('mode %s = %j answers every API call 426', async (mode, value, body) => {
    service.setMode(mode, value)
    try {
      for (const [method, path] of [['POST', '/api/login'], ['GET', '/api/user'], ['GET', '/api/autopost/status']]) {
        const reply = await call(service, method, path, { json: {} })
        expect(reply.status).toBe(426)
        expect(reply.json).toEqual(body)
      }
    } finally {
      service.setMode(mode, null)
    }
    expect((await call(service, 'GET', '/api/user')).status).toBe(401)
  })

  test('a forced status for one route leaves the others alone', async () => {
    const { token } = service.users[0]
    service.setMode('GET /api/user', 500)
    try {
      expect((await call(service, 'GET', '/api/user', { token })).status).toBe(500)
      expect((await call(service, 'GET', '/api/autopost/settings', { token })).status).toBe(200)
    } finally {
      service.setMode('GET /api/user', null)
    }
    service.setMode('GET /api/user', { status: 403, json: { message: 'Token revoked' } })
    try {
      const reply = await call(service, 'GET', '/api/user', { token })
      expect([reply.status, reply.json]).toEqual([403, { message: 'Token revoked' }])
    } finally {
      service.setMode('GET /api/user', null)
    }
    expect((await call(service, 'GET', '/api/user', { token })).status).toBe(200)
  })

  test('stop closes the port and removes the temporary folder', async () => {
    const other = await startService({ mediaServer: false, areas: [] })
    expect(existsSync(other.caFile)).toBe(true)
    await other.stop()
    expect(existsSync(other.state.dir)).toBe(false)
    await expect(call(other, 'GET', '/api/user', { ca: null })).rejects.toThrow(/ECONNREFUSED/)
  })
})

describe('the media server beside it', () => {
  test('starts with the service, answers at sfuWsUrl and goes with it', async () => {
    const service = await startService({ areas: [] })
    try {
      expect(service.sfuWsUrl).toMatch(/^wss?:\/\/127\.0\.0\.1:\d+$/)
      expect(service.mediaServer.connectionCount()).toBe(0)
    } finally {
      await service.stop()
    }
  })
})

describe('the command-line runner', () => {
  test('prints where it listens, takes commands on standard input and stops when it ends', async () => {
    const { spawn } = await import('node:child_process')
    const { createInterface } = await import('node:readline')
    const child = spawn(process.execPath, [new URL('./cli.js', import.meta.url).pathname, '--quiet'], {
      stdio: ['pipe', 'pipe', 'pipe'],
    })
    let summary = ''
    child.stderr.on('data', (chunk) => (summary += chunk))
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]()
    const next = async () => JSON.parse((await lines.next()).value)
    try {
      const listening = await next()
      expect(listening).toMatchObject({ event: 'listening', email: 'streamer@kelvane.test', password: 'correct horse' })
      expect(listening.sfuWsUrl).toMatch(/^wss:\/\/127\.0\.0\.1:\d+$/)
      const service = { origin: listening.origin, caFile: listening.caFile }
      child.stdin.write('{"mode":"unsupported","value":"Too old."}\n')
      expect(await next()).toEqual({ event: 'done' })
      const refused = await call(service, 'GET', '/api/user')
      expect([refused.status, refused.json]).toEqual([426, { message: 'Too old.' }])
      child.stdin.write('{"chat":"producer-video-1","userId":4,"name":"Ann","body":"hi"}\n')
      expect((await next()).message).toMatchObject({ user_id: 4, name: 'Ann', body: 'hi' })
      child.stdin.write('{"requests":true}\n')
      expect((await next()).requests).toEqual([{ method: 'GET', path: '/api/user', status: 426, bodyLength: 0 }])
      child.stdin.write('not json\n')
      expect((await next()).event).toBe('command-error')
      expect(summary).toContain('sign in with:       streamer@kelvane.test / correct horse')
      expect(summary).toContain(listening.caFile)
    } finally {
      const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)))
      child.stdin.end()
      expect(await exited).toBe(0)
    }
  })
})

describe('the command-line runner\'s receipt summary', () => {
  test('names each transport\'s packets, payload types and SSRCs while packets arrive', async () => {
    const { spawn } = await import('node:child_process')
    const { createSocket } = await import('node:dgram')
    const { readFileSync } = await import('node:fs')
    const { createInterface } = await import('node:readline')
    const flatbuffers = await import('flatbuffers')
    const { WebSocket } = await import('ws')
    const { decodeFrame, encodeFrame, FrameType } = await import('./frames.js')
    const tables = await import('./generated/tables.js')
    const child = spawn(process.execPath, [new URL('./cli.js', import.meta.url).pathname, '--quiet', '--receipt-every', '0.2'], {
      stdio: ['pipe', 'pipe', 'pipe'],
    })
    let summary = ''
    child.stderr.on('data', (chunk) => (summary += chunk))
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]()
    const udp = createSocket('udp4')
    try {
      const listening = JSON.parse((await lines.next()).value)
      const service = { origin: listening.origin, caFile: listening.caFile }
      const login = await call(service, 'POST', '/api/login', { json: { email: listening.email, password: listening.password } })
      const socket = new WebSocket(`${listening.sfuWsUrl}/?auth=${login.json.access_token}`, { ca: readFileSync(listening.caFile) })
      await new Promise((resolve, reject) => (socket.once('open', resolve), socket.once('error', reject)))
      const builder = new flatbuffers.Builder(64)
      builder.finish(new tables.CreateProducerPlainTransportRequestT('video').pack(builder))
      socket.send(encodeFrame(FrameType.Request, 1, tables.Method.CreateProducerPlainTransport, builder.asUint8Array()))
      const reply = await new Promise((resolve) => socket.once('message', (data) => resolve(decodeFrame(new Uint8Array(data)))))
      socket.close()
      const transport = tables.CreateProducerPlainTransportResponse.getRootAsCreateProducerPlainTransportResponse(
        new flatbuffers.ByteBuffer(reply.body),
      )
      // Ten RTP packets of PT 100 and SSRC 2222, each one H.264 slice of a key picture (NAL type 5).
      for (let sequence = 0; sequence < 10; sequence++) {
        const packet = Buffer.alloc(16)
        packet.writeUInt8(0x80, 0)
        packet.writeUInt8(0x80 | 100, 1)
        packet.writeUInt16BE(sequence, 2)
        packet.writeUInt32BE(sequence * 3000, 4)
        packet.writeUInt32BE(2222, 8)
        packet.writeUInt8(0x65, 12)
        await new Promise((resolve) => udp.send(packet, transport.port(), '127.0.0.1', resolve))
      }
      await until(() => summary.includes('[media server] video'), 5_000)
      const line = summary.split('\n').find((l) => l.startsWith('[media server] video'))
      expect(line).toMatch(/: 10 RTP packets, 0\.0 MB; payload types 100 \(10\); SSRCs 2222 \(10\); 10 H\.264 slices \(10 key\), 0 resent; /)
      // Nothing new arrived: no second line.
      const before = summary
      await new Promise((r) => setTimeout(r, 600))
      expect(summary).toBe(before)
    } finally {
      udp.close()
      const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)))
      child.stdin.end()
      expect(await exited).toBe(0)
    }
  })
})

async function until(probe, ms) {
  const deadline = Date.now() + ms
  while (!probe()) {
    if (Date.now() > deadline) throw new Error(`nothing within ${ms} ms`)
    await new Promise((r) => setTimeout(r, 50))
  }
}
