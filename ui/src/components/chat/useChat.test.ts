import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ChatEntry } from '../../session/types'
import { useUserStore } from '../../stores/user'

const apiRequest = vi.fn()
vi.mock('../../api/client', () => ({ apiRequest: (...args: unknown[]) => apiRequest(...args) }))

const { useChat } = await import('./useChat')

function reply(status: number, body?: unknown) {
  return {
    status,
    ok: status >= 200 && status < 300,
    json: async () => {
      if (body === undefined) throw new SyntaxError('no body')
      return body
    },
  }
}

const entry = (id: number, userId = 7, name = `user${userId}`): ChatEntry => ({ id, user_id: userId, name, body: `message ${id}`, sent_at: 1_700_000_000_000 + id })

// A history answer that the test releases when it wants.
function deferred<T>() {
  let resolve!: (value: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}

beforeEach(async () => {
  setActivePinia(createPinia())
  Object.assign(useUserStore(), { name: 'Streamer', sessionHash: 'tok-1', userId: 42, isLoggedIn: true })
  apiRequest.mockReset()
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2026-01-01T12:00:00Z'))
})

afterEach(() => {
  vi.useRealTimers()
})

async function openWith(body: unknown, status = 200) {
  const chat = useChat()
  apiRequest.mockResolvedValueOnce(reply(status, body))
  await chat.open('producer/1')
  return chat
}

describe('loading the history', () => {
  it('asks for the encoded producer with the session token and keeps the newest 200', async () => {
    const messages = Array.from({ length: 250 }, (_, i) => entry(i + 1))
    const chat = await openWith({ messages, can_moderate: true, live: true })
    expect(apiRequest).toHaveBeenCalledWith('GET', 'streams/producer%2F1/chat', undefined, 'tok-1')
    expect(chat.messages.value).toHaveLength(200)
    expect(chat.messages.value[0].id).toBe(51)
    expect(chat.messages.value[199].id).toBe(250)
    expect([chat.ready.value, chat.canModerate.value, chat.offline.value, chat.canSend.value]).toEqual([true, true, false, true])
    expect(chat.appended.value).toBe(1)
  })

  it.each([
    ['a failure status', () => apiRequest.mockResolvedValueOnce(reply(500, { error: 'x' }))],
    ['a network failure', () => apiRequest.mockRejectedValueOnce(new Error('no route'))],
    ['an unreadable body', () => apiRequest.mockResolvedValueOnce(reply(200))],
  ])('counts %s as an empty, usable chat without moderation', async (_name, arrange) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const chat = useChat()
    arrange()
    await chat.open('p')
    expect([chat.ready.value, chat.canModerate.value, chat.messages.value.length, chat.canSend.value]).toEqual([true, false, 0, true])
    error.mockRestore()
  })

  it('goes offline when the service says the stream is not live', async () => {
    const chat = await openWith({ messages: [], live: false })
    expect(chat.offline.value).toBe(true)
    expect(chat.canSend.value).toBe(false)
  })

  it('applies pushes that arrived while loading after the history, replacing known ids without counting them', async () => {
    const chat = useChat()
    const history = deferred<ReturnType<typeof reply>>()
    apiRequest.mockReturnValueOnce(history.promise)
    const opening = chat.open('p')
    chat.onPush({ message: { ...entry(2), body: 'edited' } })
    chat.onPush({ message: entry(3) })
    chat.onPush({ deleted: [1, 99] })
    expect(chat.messages.value).toEqual([])
    history.resolve(reply(200, { messages: [entry(1), entry(2)], live: true }))
    await opening
    expect(chat.messages.value.map((m) => [m.id, m.body])).toEqual([
      [2, 'edited'],
      [3, 'message 3'],
    ])
    // One for the new id 3, one for the history itself.
    expect(chat.appended.value).toBe(2)
    chat.onPush({ message: entry(4) })
    expect(chat.messages.value.at(-1)?.id).toBe(4)
    expect(chat.appended.value).toBe(3)
  })

  it('discards the first load when a second open overtakes it, and a load that ends after close', async () => {
    const chat = useChat()
    const first = deferred<ReturnType<typeof reply>>()
    apiRequest.mockReturnValueOnce(first.promise).mockResolvedValueOnce(reply(200, { messages: [entry(20)], live: true }))
    const opening = chat.open('old')
    await chat.open('new')
    first.resolve(reply(200, { messages: [entry(10)], can_moderate: true, live: false }))
    await opening
    expect(chat.messages.value.map((m) => m.id)).toEqual([20])
    expect([chat.canModerate.value, chat.offline.value]).toEqual([false, false])

    const late = deferred<ReturnType<typeof reply>>()
    apiRequest.mockReturnValueOnce(late.promise)
    const third = chat.open('third')
    chat.close()
    late.resolve(reply(200, { messages: [entry(30)], live: true }))
    await third
    expect(chat.ready.value).toBe(false)
    expect(chat.canSend.value).toBe(false)
  })

  it('keeps at most 200 messages as pushes arrive, dropping the oldest', async () => {
    const chat = await openWith({ messages: Array.from({ length: 200 }, (_, i) => entry(i + 1)), live: true })
    chat.onPush({ message: entry(201) })
    expect(chat.messages.value).toHaveLength(200)
    expect(chat.messages.value[0].id).toBe(2)
  })
})

describe('sending', () => {
  it('posts the trimmed text and adds the stored entry', async () => {
    const chat = await openWith({ messages: [], live: true })
    apiRequest.mockResolvedValueOnce(reply(201, entry(5, 42, 'Streamer')))
    expect(await chat.send('  hello  ')).toBe(true)
    expect(apiRequest).toHaveBeenLastCalledWith('POST', 'streams/producer%2F1/chat', { body: 'hello' }, 'tok-1')
    expect(chat.messages.value.map((m) => m.id)).toEqual([5])
    expect(chat.ownAppended.value).toBe(1)
    expect(chat.sending.value).toBe(false)
  })

  it.each([
    { name: '429 with retry_after', status: 429, body: { retry_after: 12 }, notice: 'Slow down — try again in 12s', offline: false },
    { name: '429 without retry_after', status: 429, body: {}, notice: 'Slow down — try again in a few seconds', offline: false },
    { name: '403 without ban', status: 403, body: { message: 'no' }, notice: 'Message not sent.', offline: false },
    { name: '403 with a null ban', status: 403, body: { ban: null }, notice: 'Message not sent.', offline: false },
    { name: '409', status: 409, body: {}, notice: 'The stream is offline.', offline: true },
    { name: '422 with message', status: 422, body: { message: 'Too many links.' }, notice: 'Too many links.', offline: false },
    { name: '422 without message', status: 422, body: undefined, notice: 'That message can’t be sent.', offline: false },
    { name: '500', status: 500, body: {}, notice: 'Message not sent.', offline: false },
  ])('$name: notice "$notice", cleared after 4 s', async ({ status, body, notice, offline }) => {
    const chat = await openWith({ messages: [], live: true })
    apiRequest.mockResolvedValueOnce(reply(status, body))
    expect(await chat.send('hi')).toBe(false)
    expect(chat.notice.value).toBe(notice)
    expect(chat.offline.value).toBe(offline)
    expect(chat.messages.value).toEqual([])
    vi.advanceTimersByTime(3999)
    expect(chat.notice.value).toBe(notice)
    vi.advanceTimersByTime(1)
    expect(chat.notice.value).toBe('')
  })

  it('a network failure notices "Message not sent."', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const chat = await openWith({ messages: [], live: true })
    apiRequest.mockRejectedValueOnce(new Error('reset'))
    expect(await chat.send('hi')).toBe(false)
    expect(chat.notice.value).toBe('Message not sent.')
    expect(error).toHaveBeenCalledWith('[Chat] send failed:', expect.any(Error))
    error.mockRestore()
  })

  it('a new notice restarts the clear timer', async () => {
    const chat = await openWith({ messages: [], live: true })
    apiRequest.mockResolvedValue(reply(500, {}))
    await chat.send('a')
    vi.advanceTimersByTime(3000)
    apiRequest.mockResolvedValueOnce(reply(429, { retry_after: 3 }))
    await chat.send('b')
    vi.advanceTimersByTime(3000)
    expect(chat.notice.value).toBe('Slow down — try again in 3s')
  })

  it.each([
    ['only spaces', async (chat: ReturnType<typeof useChat>) => chat.send('   ')],
    ['before the history is ready', async (chat: ReturnType<typeof useChat>) => (chat.close(), chat.send('hi'))],
  ])('sends nothing for %s', async (_name, act) => {
    const chat = await openWith({ messages: [], live: true })
    apiRequest.mockClear()
    expect(await act(chat)).toBe(false)
    expect(apiRequest).not.toHaveBeenCalled()
  })

  it('never overlaps two sends', async () => {
    const chat = await openWith({ messages: [], live: true })
    const answer = deferred<ReturnType<typeof reply>>()
    apiRequest.mockReturnValueOnce(answer.promise)
    const first = chat.send('one')
    expect(chat.sending.value).toBe(true)
    expect(await chat.send('two')).toBe(false)
    answer.resolve(reply(201, entry(9, 42)))
    expect(await first).toBe(true)
    expect(apiRequest).toHaveBeenCalledTimes(2)
  })

  it('drops an accepted message whose stream was closed meanwhile', async () => {
    const chat = await openWith({ messages: [], live: true })
    const answer = deferred<ReturnType<typeof reply>>()
    apiRequest.mockReturnValueOnce(answer.promise).mockResolvedValueOnce(reply(200, { messages: [], live: true }))
    const sending = chat.send('late')
    chat.close()
    await chat.open('next')
    answer.resolve(reply(201, entry(9, 42)))
    expect(await sending).toBe(false)
    expect(chat.messages.value).toEqual([])
  })
})

describe('ban countdown', () => {
  it.each([
    ['61 s ahead', 61_000, 2],
    ['30 s ahead', 30_000, 1],
  ])('a time-out %s counts %s minutes left', async (_name, ahead, minutes) => {
    const chat = await openWith({ messages: [], live: true })
    apiRequest.mockResolvedValueOnce(reply(403, { ban: { expires_at: new Date(Date.now() + ahead).toISOString() } }))
    expect(await chat.send('hi')).toBe(false)
    expect(chat.notice.value).toBe('')
    expect(chat.banMinutesLeft.value).toBe(minutes)
    expect(chat.canSend.value).toBe(false)
  })

  it('lifts a time-out at the first 15 s refresh after it passed', async () => {
    const chat = await openWith({ messages: [], live: true, my_ban: { expires_at: new Date(Date.now() + 20_000).toISOString() } })
    expect(chat.myBan.value).not.toBeNull()
    expect(chat.banMinutesLeft.value).toBe(1)
    vi.advanceTimersByTime(15_000)
    expect(chat.myBan.value).not.toBeNull()
    vi.advanceTimersByTime(15_000)
    expect(chat.myBan.value).toBeNull()
    expect(chat.canSend.value).toBe(true)
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    { name: 'in the history', arrange: (ban: unknown) => openWith({ messages: [], live: true, my_ban: ban }) },
    {
      name: 'in a refused send',
      arrange: async (ban: unknown) => {
        const chat = await openWith({ messages: [], live: true })
        apiRequest.mockResolvedValueOnce(reply(403, { ban }))
        await chat.send('hi')
        return chat
      },
    },
  ])('an end of null $name is a ban without end', async ({ arrange }) => {
    const chat = await arrange({ expires_at: null })
    expect([chat.myBan.value, chat.banMinutesLeft.value, chat.canSend.value, chat.notice.value]).toEqual([{}, 0, false, ''])
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a history whose my_ban is null leaves the chat open', async () => {
    const chat = await openWith({ messages: [], live: true, my_ban: null })
    expect([chat.myBan.value, chat.canSend.value]).toEqual([null, true])
  })

  it('keeps a ban without end and an unparsable end, with 0 minutes', async () => {
    const banned = await openWith({ messages: [], live: true, my_ban: {} })
    expect([banned.myBan.value, banned.banMinutesLeft.value, banned.canSend.value]).toEqual([{}, 0, false])
    const odd = await openWith({ messages: [], live: true, my_ban: { expires_at: 'soon' } })
    vi.advanceTimersByTime(60_000)
    expect([odd.myBan.value, odd.banMinutesLeft.value]).toEqual([{ expires_at: 'soon' }, 0])
  })
})

describe('moderation', () => {
  it('deletes a message and notices a failed deletion', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const chat = await openWith({ messages: [entry(1), entry(2)], can_moderate: true, live: true })
    apiRequest.mockResolvedValueOnce(reply(204))
    await chat.remove(entry(1))
    expect(apiRequest).toHaveBeenLastCalledWith('DELETE', 'chat/messages/1', undefined, 'tok-1')
    expect(chat.messages.value.map((m) => m.id)).toEqual([2])
    apiRequest.mockResolvedValueOnce(reply(403, {}))
    await chat.remove(entry(2))
    expect(chat.messages.value.map((m) => m.id)).toEqual([2])
    expect(chat.notice.value).toBe('Couldn’t delete that message.')
    error.mockRestore()
  })

  it.each([
    { name: 'a time-out', minutes: 10, body: { user_id: 7, minutes: 10 }, notice: 'Mallory timed out for 10 min.' },
    { name: 'a ban', minutes: undefined, body: { user_id: 7, minutes: null }, notice: 'Mallory is banned from chat.' },
  ])('$name removes every message of that user; later ones show', async ({ minutes, body, notice }) => {
    const chat = await openWith({ messages: [entry(1, 7, 'Mallory'), entry(2, 8), entry(3, 7, 'Mallory')], can_moderate: true, live: true })
    apiRequest.mockResolvedValueOnce(reply(201, {}))
    await chat.ban(entry(1, 7, 'Mallory'), minutes)
    expect(apiRequest).toHaveBeenLastCalledWith('POST', 'channels/42/bans', body, 'tok-1')
    expect(chat.messages.value.map((m) => m.id)).toEqual([2])
    expect(chat.notice.value).toBe(notice)
    chat.onPush({ message: entry(4, 7, 'Mallory') })
    expect(chat.messages.value.map((m) => m.id)).toEqual([2, 4])
  })

  it.each([
    ['a time-out fails', 10, 'Couldn’t time out Mallory.'],
    ['a ban fails', undefined, 'Couldn’t ban Mallory.'],
  ])('%s: notice and nothing removed', async (_name, minutes, notice) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const chat = await openWith({ messages: [entry(1, 7, 'Mallory')], can_moderate: true, live: true })
    apiRequest.mockRejectedValueOnce(new Error('down'))
    await chat.ban(entry(1, 7, 'Mallory'), minutes)
    expect(chat.messages.value).toHaveLength(1)
    expect(chat.notice.value).toBe(notice)
    expect(error).toHaveBeenCalledWith('[Chat] ban failed:', expect.any(Error))
    error.mockRestore()
  })

  it('asks to log in again without a signed-in user id, and bans nobody', async () => {
    const chat = await openWith({ messages: [entry(1, 7, 'Mallory')], can_moderate: true, live: true })
    useUserStore().userId = 0
    apiRequest.mockClear()
    await chat.ban(entry(1, 7, 'Mallory'), 10)
    expect(apiRequest).not.toHaveBeenCalled()
    expect(chat.notice.value).toBe('Couldn’t time out Mallory: log in again to enable moderation.')
  })

  it('never offers to ban the signed-in user', async () => {
    const chat = await openWith({ messages: [], live: true })
    expect(chat.canBan(entry(1, 42))).toBe(false)
    expect(chat.canBan(entry(2, 7))).toBe(true)
  })
})
