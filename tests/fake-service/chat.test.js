import { afterAll, beforeAll, beforeEach, describe, expect, test } from 'vitest'
import { startService } from './service.js'
import { call } from './test-client.js'

describe('the live chat', () => {
  let service
  let streamer
  const viewer = { id: 2, name: 'Viewer', email: 'viewer@kelvane.test', password: 'viewer pass', token: 'viewer-token' }
  let stream = 0
  let producer

  beforeAll(async () => {
    service = await startService({ mediaServer: false, areas: ['auth', 'chat'] })
    streamer = service.users[0]
    service.users.push(viewer)
  })

  beforeEach(() => {
    stream += 1
    producer = `producer-video-${stream}`
  })

  afterAll(async () => {
    await service?.stop()
  })

  const history = (token = streamer.token) => call(service, 'GET', `/api/streams/${producer}/chat`, { token })
  const send = (body, token = streamer.token) => call(service, 'POST', `/api/streams/${producer}/chat`, { token, json: { body } })

  test('a stream starts live and empty; sent and viewer messages come back in order with their keys', async () => {
    const first = await history()
    expect([first.status, first.json]).toEqual([200, { messages: [], can_moderate: true, live: true, my_ban: null }])
    const viewerEntry = service.chat.addViewerMessage(producer, { userId: 2, name: 'Viewer', body: 'hello' })
    const sent = await send('  hi all  ')
    expect(sent.status).toBe(201)
    expect(sent.json).toMatchObject({ user_id: 1, name: 'Streamer', body: 'hi all' })
    expect(sent.json.id).toBeGreaterThan(viewerEntry.id)
    expect(typeof sent.json.sent_at).toBe('number')
    const after = await history()
    expect(after.json.messages.map((m) => [m.user_id, m.body])).toEqual([[2, 'hello'], [1, 'hi all']])
    expect((await history(viewer.token)).json.can_moderate).toBe(false)
  })

  test.each([
    ['rate-limited', 429, { message: 'Too many messages.', retry_after: 12 }],
    [{ kind: 'rate-limited', retry_after: null }, 429, { message: 'Too many messages.', retry_after: null }],
    ['banned', 403, { message: 'You are banned from this chat.', ban: {} }],
    ['offline', 409, { message: 'The stream is offline.' }],
    ['rejected', 422, { message: 'That message contains blocked words.' }],
  ])('send mode %j answers %i', async (mode, status, body) => {
    service.setMode('chat-send', mode)
    try {
      const reply = await send('hello')
      expect([reply.status, reply.json]).toEqual([status, body])
    } finally {
      service.setMode('chat-send', null)
    }
    expect((await history()).json.messages).toEqual([])
  })

  test('a time-out mode carries an end ten minutes ahead', async () => {
    service.setMode('chat-send', 'timed-out')
    try {
      const reply = await send('hello')
      expect(reply.status).toBe(403)
      const left = Date.parse(reply.json.ban.expires_at) - Date.now()
      expect(left).toBeGreaterThan(9 * 60_000)
      expect(left).toBeLessThanOrEqual(10 * 60_000)
    } finally {
      service.setMode('chat-send', null)
    }
  })

  test.each([
    ['empty after trimming', '   ', 'The message is empty.'],
    ['longer than 300 characters', 'x'.repeat(301), 'The message may not be longer than 300 characters.'],
  ])('a message %s is refused with 422', async (_name, body, message) => {
    const reply = await send(body)
    expect([reply.status, reply.json]).toEqual([422, { message }])
  })

  test('an ended stream refuses messages with 409', async () => {
    service.chat.stream(producer).live = false
    expect((await history()).json.live).toBe(false)
    expect((await send('anyone?')).status).toBe(409)
  })

  test('the owner deletes a message; a viewer may not', async () => {
    const entry = service.chat.addViewerMessage(producer, { body: 'spam' })
    expect((await call(service, 'DELETE', `/api/chat/messages/${entry.id}`, { token: viewer.token })).status).toBe(403)
    expect((await call(service, 'DELETE', `/api/chat/messages/${entry.id}`, { token: streamer.token })).status).toBe(204)
    expect((await history()).json.messages).toEqual([])
    expect((await call(service, 'DELETE', `/api/chat/messages/${entry.id}`, { token: streamer.token })).status).toBe(404)
  })

  test('a time-out removes the viewer messages, blocks the viewer with its end and shows as my_ban', async () => {
    service.chat.addViewerMessage(producer, { userId: 2, body: 'one' })
    service.chat.addViewerMessage(producer, { userId: 3, name: 'Other', body: 'two' })
    const ban = await call(service, 'POST', `/api/channels/${streamer.id}/bans`, { token: streamer.token, json: { user_id: 2, minutes: 10 } })
    expect(ban.status).toBe(201)
    expect((await history()).json.messages.map((m) => m.body)).toEqual(['two'])
    const refused = await send('let me talk', viewer.token)
    expect(refused.status).toBe(403)
    expect(refused.json.ban.expires_at).toBe(ban.json.expires_at)
    expect((await history(viewer.token)).json.my_ban).toEqual({ expires_at: ban.json.expires_at })
    // A ban without end replaces the time-out.
    await call(service, 'POST', `/api/channels/${streamer.id}/bans`, { token: streamer.token, json: { user_id: 2, minutes: null } })
    expect((await send('again', viewer.token)).json.ban).toEqual({})
    service.chat.bans().delete(2)
  })

  test('an expired time-out lets the viewer write again', async () => {
    service.chat.bans().set(2, { user_id: 2, expires_at: new Date(Date.now() - 1000).toISOString() })
    expect((await send('back', viewer.token)).status).toBe(201)
  })

  test.each([
    ['another channel', () => `/api/channels/${viewer.id}/bans`, { user_id: 3, minutes: 10 }, 403],
    ['no user id', () => `/api/channels/${streamer.id}/bans`, { minutes: 10 }, 422],
    ['the owner', () => `/api/channels/${streamer.id}/bans`, { user_id: 1, minutes: null }, 422],
    ['minutes of zero', () => `/api/channels/${streamer.id}/bans`, { user_id: 3, minutes: 0 }, 422],
  ])('a ban of %s is refused', async (_name, path, json, status) => {
    expect((await call(service, 'POST', path(), { token: streamer.token, json })).status).toBe(status)
  })

  test('moderation and history error modes answer 500', async () => {
    const entry = service.chat.addViewerMessage(producer, { body: 'x' })
    service.setMode('chat-moderation', 'error')
    service.setMode('chat-history', 'error')
    try {
      expect((await call(service, 'DELETE', `/api/chat/messages/${entry.id}`, { token: streamer.token })).status).toBe(500)
      expect((await call(service, 'POST', `/api/channels/1/bans`, { token: streamer.token, json: { user_id: 2, minutes: 10 } })).status).toBe(500)
      expect((await history()).status).toBe(500)
    } finally {
      service.setMode('chat-moderation', null)
      service.setMode('chat-history', null)
    }
    expect((await history()).json.messages).toHaveLength(1)
  })
})

describe('viewer messages over the media server', () => {
  test('a viewer message is pushed to every open socket as ChatMessage', async () => {
    const { default: WebSocket } = await import('ws')
    const { decodeFrame } = await import('./frames.js')
    const { Method, ChatMessageRequest } = await import('./generated/tables.js')
    const flatbuffers = await import('flatbuffers')
    const { readFileSync } = await import('node:fs')
    const service = await startService({ areas: ['chat'] })
    try {
      const socket = new WebSocket(`${service.sfuWsUrl}/?v=1&auth=${service.users[0].token}`, { ca: readFileSync(service.caFile) })
      await new Promise((resolve, reject) => {
        socket.once('open', resolve)
        socket.once('error', reject)
      })
      const frame = new Promise((resolve) => socket.once('message', (data) => resolve(decodeFrame(new Uint8Array(data)))))
      const entry = service.chat.addViewerMessage('producer-video-1', { userId: 7, name: 'Ann', body: 'hi' })
      const pushed = await frame
      expect(pushed.method).toBe(Method.ChatMessage)
      const table = ChatMessageRequest.getRootAsChatMessageRequest(new flatbuffers.ByteBuffer(pushed.body)).unpack()
      expect([Number(table.id), table.userId, table.name, table.body]).toEqual([entry.id, 7, 'Ann', 'hi'])
      socket.close()
    } finally {
      await service.stop()
    }
  })
})
