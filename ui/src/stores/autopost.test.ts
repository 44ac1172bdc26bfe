import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const native = vi.hoisted(() => ({
  files: new Map<string, Map<string, unknown>>(),
  loads: 0,
  failLoad: false,
  failSave: false,
  api: vi.fn(),
}))

vi.mock('../native/store', () => ({
  Store: {
    load: async (path: string) => {
      native.loads++
      if (native.failLoad) throw 'store: cannot open'
      const data = native.files.get(path) ?? new Map<string, unknown>()
      native.files.set(path, data)
      return {
        get: async (key: string) => (data.has(key) ? structuredClone(data.get(key)) : undefined),
        set: async (key: string, value: unknown) => void data.set(key, structuredClone(value)),
        save: async () => {
          if (native.failSave) throw 'store: disk full'
        },
      }
    },
  },
}))
vi.mock('../api/client', () => ({ apiRequest: native.api }))

import { useAutopostStore } from './autopost'
import { useUserStore } from './user'

beforeEach(() => {
  setActivePinia(createPinia())
  native.files.clear()
  native.loads = 0
  native.failLoad = false
  native.failSave = false
  native.api.mockReset()
})
afterEach(() => vi.restoreAllMocks())

describe('hydrate', () => {
  test.each([
    { name: 'every key good', file: { lastPrivacy: 'public', lastServices: ['tiktok'], lastDescription: 'd' }, want: ['public', ['tiktok'], 'd'] },
    { name: 'an empty list of services counts', file: { lastServices: [] }, want: ['private', [], ''] },
    { name: 'an empty privacy is ignored', file: { lastPrivacy: '' }, want: ['private', ['youtube'], ''] },
    { name: 'wrong types are ignored', file: { lastPrivacy: 3, lastServices: 'youtube', lastDescription: null }, want: ['private', ['youtube'], ''] },
    { name: 'a list with a non-text is ignored', file: { lastServices: ['youtube', 4] }, want: ['private', ['youtube'], ''] },
    { name: 'no file', file: null, want: ['private', ['youtube'], ''] },
  ])('$name', async ({ file, want }) => {
    if (file) native.files.set('autopost.json', new Map(Object.entries(file)))
    const store = useAutopostStore()
    await store.hydrate()
    expect([store.lastPrivacy, store.lastServices, store.lastDescription]).toEqual(want)
    expect(store.loaded).toBe(true)
  })

  test('reads the file only once per page life', async () => {
    native.files.set('autopost.json', new Map<string, unknown>([['lastPrivacy', 'unlisted']]))
    const store = useAutopostStore()
    await Promise.all([store.hydrate(), store.hydrate()])
    native.files.get('autopost.json')!.set('lastPrivacy', 'public')
    await store.hydrate()
    expect(store.lastPrivacy).toBe('unlisted')
    expect(native.loads).toBe(1)
  })

  test('a file that cannot be opened is logged and the store still counts as loaded', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    native.failLoad = true
    const store = useAutopostStore()
    await store.hydrate()
    expect(store.loaded).toBe(true)
    expect(log).toHaveBeenCalledWith('[autopostStore] hydrate failed:', 'store: cannot open')
  })
})

describe('persistLast', () => {
  test('keeps the values in memory and writes them to the file', async () => {
    const store = useAutopostStore()
    const services = ['youtube', 'instagram']
    await store.persistLast('public', services, 'desc')
    services.push('tiktok')
    expect(store.lastServices).toEqual(['youtube', 'instagram'])
    expect(Object.fromEntries(native.files.get('autopost.json')!)).toEqual({
      lastPrivacy: 'public',
      lastServices: ['youtube', 'instagram'],
      lastDescription: 'desc',
    })
  })

  test('a failed save is logged and the values stay in memory', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    native.failSave = true
    const store = useAutopostStore()
    await store.persistLast('unlisted', [], '')
    expect([store.lastPrivacy, store.lastServices]).toEqual(['unlisted', []])
    expect(log).toHaveBeenCalledWith('[autopostStore] persistLast failed:', 'store: disk full')
  })
})

describe('fetchServerSettings', () => {
  const reply = (status: number, body: unknown) => ({ status, ok: status < 300, json: async () => body })

  test('without a session token asks nothing', async () => {
    await useAutopostStore().fetchServerSettings()
    expect(native.api).not.toHaveBeenCalled()
  })

  test.each([
    { name: 'defaults, and the last services when those are empty', last: [], status: 200, body: { default_services: ['tiktok'] }, want: [['tiktok'], ['tiktok']] },
    { name: 'defaults only when the last services are set', last: ['youtube'], status: 200, body: { default_services: ['tiktok', 'instagram'] }, want: [['tiktok', 'instagram'], ['youtube']] },
    { name: 'an empty list changes nothing', last: [], status: 200, body: { default_services: [] }, want: [['youtube'], []] },
    { name: 'a failure status changes nothing', last: [], status: 500, body: { default_services: ['tiktok'] }, want: [['youtube'], []] },
  ])('$name', async ({ last, status, body, want }) => {
    useUserStore().$patch({ name: 'Streamer', sessionHash: 'tok', isLoggedIn: true })
    native.api.mockResolvedValue(reply(status, body))
    const store = useAutopostStore()
    store.lastServices = last
    await store.fetchServerSettings()
    expect(native.api).toHaveBeenCalledWith('GET', 'autopost/settings', undefined, 'tok')
    expect([store.defaultServices, store.lastServices]).toEqual(want)
  })

  test('a network failure is logged', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    useUserStore().$patch({ name: 'Streamer', sessionHash: 'tok', isLoggedIn: true })
    native.api.mockRejectedValue('no connection')
    await useAutopostStore().fetchServerSettings()
    expect(log).toHaveBeenCalledWith('[autopostStore] fetchServerSettings failed:', 'no connection')
  })
})
