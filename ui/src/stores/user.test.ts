// @vitest-environment happy-dom
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, test, vi } from 'vitest'
import { FakeShell, json, type FakeReply } from '../testing/fakeShell'
import { acceptedUserId, replyUserId } from './user'
import { loadPageModulesOnce } from '../testing/pageModules'

loadPageModulesOnce()

let shell: FakeShell
let logs: string[]

async function load() {
  const { useUserStore } = await import('./user')
  const { router } = await import('../app/router')
  return { user: useUserStore(), router }
}

function captureLogs() {
  logs = []
  const keep = (...parts: unknown[]) => void logs.push(parts.map((p) => (typeof p === 'string' ? p : String(p))).join(' '))
  vi.spyOn(console, 'log').mockImplementation(keep)
  vi.spyOn(console, 'warn').mockImplementation(keep)
  vi.spyOn(console, 'error').mockImplementation(keep)
}

const storedSession = { name: 'Streamer', userId: 5, sessionHash: FakeShell.sealed('tok-stored') }

beforeEach(() => {
  vi.resetModules()
  vi.restoreAllMocks()
  setActivePinia(createPinia())
  shell = new FakeShell().install()
  window.location.hash = ''
  captureLogs()
})

describe('accepted user ids', () => {
  test.each([
    [7, 7], ['42', 42], [' 9 ', 9], [0, 0], ['0', 0], [-3, 0], ['-3', 0], [12.5, 0], ['abc', 0], ['', 0],
    [null, 0], [undefined, 0], [true, 0], [{}, 0], [Number.MAX_SAFE_INTEGER + 2, 0],
  ])('%j gives %j', (value, id) => {
    expect(acceptedUserId(value)).toBe(id)
  })

  test.each([
    [{ id: 3 }, 3], [{ user: { id: '4' } }, 4], [{ id: 0, user: { id: 8 } }, 8], [{ id: 'x' }, 0], [{ user: null }, 0], [null, 0], ['7', 0],
  ])('reply %j names %j', (reply, id) => {
    expect(replyUserId(reply)).toBe(id)
  })
})

describe('hydrate', () => {
  test.each<{
    name: string
    reply: FakeReply | 'network'
    signedIn: boolean
    userId: number
    fileKept: boolean
    log: string
  }>([
    { name: 'OK with an id', reply: json(200, { id: 77, name: 'Streamer' }), signedIn: true, userId: 77, fileKept: true, log: '[userStore] hydrate: /api/user status=200' },
    { name: 'OK with user.id', reply: json(200, { user: { id: '78' } }), signedIn: true, userId: 78, fileKept: true, log: '[userStore] hydrate: /api/user status=200' },
    { name: 'OK but unreadable', reply: { status: 200, body: 'not json' }, signedIn: true, userId: 5, fileKept: true, log: '[userStore] hydrate: /api/user status=200' },
    { name: '401', reply: json(401, {}), signedIn: false, userId: 0, fileKept: false, log: '[userStore] Token rejected by server (401), clearing credentials' },
    { name: '403', reply: json(403, {}), signedIn: false, userId: 0, fileKept: false, log: '[userStore] Token rejected by server (403), clearing credentials' },
    { name: '500', reply: json(500, {}), signedIn: true, userId: 5, fileKept: true, log: '[userStore] Unexpected status from /api/user: 500 — keeping stored session' },
    { name: '426', reply: json(426, { message: 'too old' }), signedIn: false, userId: 5, fileKept: true, log: '[userStore] hydrate: /api/user status=426' },
    { name: 'no connection', reply: 'network', signedIn: true, userId: 5, fileKept: true, log: '[userStore] Network error during session validation, keeping stored session: Connection refused' },
  ])('$name', async ({ reply, signedIn, userId, fileKept, log }) => {
    shell.files.set('auth.json', { ...storedSession })
    shell.http = () => {
      if (reply === 'network') throw 'Connection refused'
      return reply
    }
    const { user, router } = await load()
    expect(user.hydrating).toBe(true)
    await user.hydrate()

    expect(shell.requests.map((r) => [r.method, r.url, r.headers.Authorization])).toEqual([
      ['GET', 'https://svc.test:8443/api/user', 'Bearer tok-stored'],
    ])
    expect(logs).toContain('[userStore] hydrate: stored name=Streamer hasToken=true')
    expect(logs).toContain(log)
    expect({ loggedIn: user.isLoggedIn, name: user.name, token: user.sessionHash, userId: user.userId, hydrating: user.hydrating }).toEqual(
      signedIn
        ? { loggedIn: true, name: 'Streamer', token: 'tok-stored', userId, hydrating: false }
        : { loggedIn: false, name: '', token: '', userId, hydrating: false },
    )
    expect(shell.files.get('auth.json')).toEqual(fileKept ? storedSession : {})
    if (reply !== 'network' && reply.status === 426) expect(router.currentRoute.value.path).toBe('/update-required')
  })

  test.each([
    { name: 'a name but no token', file: { name: 'Streamer', userId: 5 }, logged: 'stored name=Streamer hasToken=false' },
    { name: 'a token but no name', file: { sessionHash: FakeShell.sealed('t') }, logged: 'stored name= hasToken=true' },
    { name: 'an empty name', file: { name: '', sessionHash: FakeShell.sealed('t') }, logged: 'stored name= hasToken=true' },
    { name: 'an empty token', file: { name: 'Streamer', sessionHash: '' }, logged: 'stored name=Streamer hasToken=false' },
    { name: 'no file', file: undefined, logged: 'stored name= hasToken=false' },
  ])('$name: signed out, no request', async ({ file, logged }) => {
    if (file) shell.files.set('auth.json', file)
    const { user } = await load()
    await user.hydrate()
    expect(shell.requests).toEqual([])
    expect([user.isLoggedIn, user.hydrating]).toEqual([false, false])
    expect(logs).toContain(`[userStore] hydrate: ${logged}`)
  })

  test.each([['0', 0], [-4, 0], ['seven', 0], ['12', 12], [12, 12]])('stored userId %j gives %j until a reply names one', async (stored, id) => {
    shell.files.set('auth.json', { ...storedSession, userId: stored })
    shell.http = () => json(500, {})
    const { user } = await load()
    await user.hydrate()
    expect([user.isLoggedIn, user.userId]).toEqual([true, id])
  })

  test('a clear token of an earlier version signs in and is sealed in the file at once', async () => {
    shell.files.set('auth.json', { name: 'Streamer', userId: 5, sessionHash: 'clear-token-123' })
    shell.http = () => json(200, { id: 5 })
    const { user } = await load()
    await user.hydrate()
    expect([user.isLoggedIn, user.sessionHash]).toEqual([true, 'clear-token-123'])
    expect(shell.requests[0].headers.Authorization).toBe('Bearer clear-token-123')
    expect(shell.files.get('auth.json')).toEqual({ name: 'Streamer', userId: 5, sessionHash: FakeShell.sealed('clear-token-123') })
    expect(JSON.stringify(shell.files.get('auth.json'))).not.toContain('clear-token-123')
  })

  test('a store file that cannot be opened leaves the user signed out', async () => {
    shell.failures.set('store|load', 'permission denied')
    const { user } = await load()
    await user.hydrate()
    expect([user.isLoggedIn, user.hydrating]).toEqual([false, false])
    expect(shell.requests).toEqual([])
    expect(logs).toContain('[userStore] hydrate failed: permission denied')
  })
})

describe('login and logout', () => {
  test('login signs in at once and stores the session with the token sealed', async () => {
    const { user } = await load()
    const done = user.login('Streamer', 'tok-new', '31')
    // In memory before any file work.
    expect([user.isLoggedIn, user.name, user.sessionHash, user.userId]).toEqual([true, 'Streamer', 'tok-new', 31])
    await done
    expect(shell.files.get('auth.json')).toEqual({ name: 'Streamer', userId: 31, sessionHash: FakeShell.sealed('tok-new') })
    expect(JSON.stringify(shell.files.get('auth.json'))).not.toContain('tok-new')
    expect(shell.calls.filter((c) => c === 'store|save')).toHaveLength(1)
  })

  test('a sign-in with an id that is not accepted stores 0', async () => {
    const { user } = await load()
    await user.login('Streamer', 't', 'nope')
    expect([user.userId, shell.files.get('auth.json')?.userId]).toEqual([0, 0])
  })

  test('a failed write rejects and the session stays signed in; the file is untouched when sealing fails', async () => {
    shell.files.set('auth.json', { name: 'Old' })
    shell.failures.set('secret|seal', 'no key')
    const { user } = await load()
    await expect(user.login('Streamer', 'tok', 3)).rejects.toBe('no key')
    expect(user.isLoggedIn).toBe(true)
    expect(shell.files.get('auth.json')).toEqual({ name: 'Old' })
  })

  test('logout clears memory and removes the three keys; a failure is only logged', async () => {
    shell.files.set('auth.json', { ...storedSession, other: 1 })
    const { user } = await load()
    await user.login('Streamer', 'tok', 3)
    await user.logout()
    expect([user.isLoggedIn, user.name, user.sessionHash, user.userId]).toEqual([false, '', '', 0])
    expect(shell.files.get('auth.json')).toEqual({ other: 1 })

    await user.login('Streamer', 'tok', 3)
    shell.failures.set('store|save', 'disk full')
    await expect(user.logout()).resolves.toBeUndefined()
    expect(user.isLoggedIn).toBe(false)
    expect(logs).toContain('[userStore] Failed to clear persisted auth: disk full')
  })
})

describe('refreshUserId', () => {
  test('an OK reply with an accepted id replaces the id; anything else changes nothing', async () => {
    const { user } = await load()
    await user.login('Streamer', 'tok', 3)
    shell.http = () => json(200, { user: { id: 44 } })
    await user.refreshUserId()
    expect(user.userId).toBe(44)
    expect(shell.requests.at(-1)?.headers.Authorization).toBe('Bearer tok')

    for (const reply of [json(200, { id: 'x' }), json(500, { id: 9 }), { status: 200, body: '{' }]) {
      shell.http = () => reply
      await user.refreshUserId()
      expect(user.userId).toBe(44)
    }
    shell.http = () => {
      throw 'Connection refused'
    }
    await user.refreshUserId()
    expect(user.userId).toBe(44)
    expect(logs).toContain('[userStore] Failed to refresh user id: Connection refused')
  })

  test('without a token nothing is asked', async () => {
    const { user } = await load()
    await user.refreshUserId()
    expect(shell.requests).toEqual([])
  })
})
