// @vitest-environment happy-dom
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, test, vi } from 'vitest'
import { FakeShell } from '../testing/fakeShell'
import { loadPageModulesOnce } from '../testing/pageModules'

loadPageModulesOnce()

let shell: FakeShell
let errors: string[]

async function load() {
  const settings = await import('./settings')
  return { ...settings, store: settings.useSettingsStore() }
}

function fields(store: Awaited<ReturnType<typeof load>>['store']) {
  const { recordingPath, visibility, hideWatermark, allowAssistantControl, lastSource, lastMic, hydrated } = store
  return { recordingPath, visibility, hideWatermark, allowAssistantControl, lastSource, lastMic, hydrated }
}

const defaults: Record<string, unknown> = {
  recordingPath: '/home/streamer/Videos',
  visibility: 'public',
  hideWatermark: false,
  allowAssistantControl: true,
  lastSource: null,
  lastMic: null,
  hydrated: true,
}

beforeEach(() => {
  vi.resetModules()
  vi.restoreAllMocks()
  setActivePinia(createPinia())
  shell = new FakeShell().install()
  errors = []
  vi.spyOn(console, 'error').mockImplementation((...parts) => void errors.push(parts.map(String).join(' ')))
})

describe('settings hydrate', () => {
  test('first start: the Videos folder is written as the recording folder, nothing else', async () => {
    const { store } = await load()
    await store.hydrate()
    expect(fields(store)).toEqual(defaults)
    expect(shell.files.get('settings.json')).toEqual({ recordingPath: '/home/streamer/Videos' })
  })

  test('without a Videos folder the home folder is the default', async () => {
    shell.folders.video = new Error('no XDG videos folder')
    const { store } = await load()
    await store.hydrate()
    expect(store.recordingPath).toBe('/home/streamer')
    expect(shell.files.get('settings.json')).toEqual({ recordingPath: '/home/streamer' })
  })

  test.each<{ name: string; stored: Record<string, unknown>; expected: Record<string, unknown> }>([
    { name: 'a stored folder', stored: { recordingPath: '/data/rec' }, expected: { recordingPath: '/data/rec' } },
    { name: 'an empty folder is replaced', stored: { recordingPath: '' }, expected: {} },
    { name: 'a folder that is not text', stored: { recordingPath: 42 }, expected: {} },
    { name: 'private', stored: { visibility: 'private' }, expected: { visibility: 'private' } },
    { name: 'unlisted is ignored', stored: { visibility: 'unlisted' }, expected: {} },
    { name: 'Public in capitals is ignored', stored: { visibility: 'Private' }, expected: {} },
    { name: 'booleans', stored: { hideWatermark: true, allowAssistantControl: false }, expected: { hideWatermark: true, allowAssistantControl: false } },
    { name: 'booleans as text are ignored', stored: { hideWatermark: 'true', allowAssistantControl: 0 }, expected: {} },
    {
      name: 'a monitor source',
      stored: { lastSource: { kind: 'monitor', index: 1, name: 'HDMI-1' } },
      expected: { lastSource: { kind: 'monitor', index: 1, name: 'HDMI-1' } },
    },
    {
      name: 'a window source',
      stored: { lastSource: { kind: 'window', processName: 'game', title: 'Game', extra: 1 } },
      expected: { lastSource: { kind: 'window', processName: 'game', title: 'Game' } },
    },
    { name: 'a monitor index as digits is ignored', stored: { lastSource: { kind: 'monitor', index: '1', name: 'HDMI-1' } }, expected: {} },
    { name: 'a window without a title is ignored', stored: { lastSource: { kind: 'window', processName: 'game' } }, expected: {} },
    { name: 'an unknown kind is ignored', stored: { lastSource: { kind: 'camera', index: 0, name: 'x' } }, expected: {} },
    { name: 'a microphone', stored: { lastMic: { on: false, deviceId: 'mic-2' } }, expected: { lastMic: { on: false, deviceId: 'mic-2' } } },
    { name: 'a microphone without deviceId is ignored', stored: { lastMic: { on: true } }, expected: {} },
    { name: 'a microphone with on as text is ignored', stored: { lastMic: { on: 'yes', deviceId: 'm' } }, expected: {} },
    { name: 'a list where a record belongs is ignored', stored: { lastMic: [true, 'm'], lastSource: ['monitor'] }, expected: {} },
  ])('$name', async ({ stored, expected }) => {
    shell.files.set('settings.json', { ...stored })
    const { store } = await load()
    await store.hydrate()
    expect(fields(store)).toEqual({ ...defaults, ...expected })
    // Values of the wrong type stay in the file until the user changes them.
    for (const [key, value] of Object.entries(stored)) {
      if (key !== 'recordingPath') expect(shell.files.get('settings.json')?.[key]).toEqual(value)
    }
  })

  test('an unreadable file: logged, the default folder used but not written, the flag set', async () => {
    shell.failures.set('store|load', 'settings.json is not a store')
    const { store } = await load()
    await store.hydrate()
    expect(fields(store)).toEqual(defaults)
    expect(shell.files.has('settings.json')).toBe(false)
    expect(errors).toEqual(['[settingsStore] hydrate failed: settings.json is not a store'])
  })

  test('a failing step keeps what was read before it', async () => {
    // recordingPath absent, visibility "private", then reading hideWatermark fails.
    const answers: unknown[] = [[null, false], ['private', true], 'read failed']
    shell.handlers.set('store|get', () => {
      const answer = answers.shift()
      if (typeof answer === 'string') throw answer
      return answer
    })
    const { store } = await load()
    await store.hydrate()
    expect(errors).toEqual(['[settingsStore] hydrate failed: read failed'])
    expect([store.recordingPath, store.visibility, store.hideWatermark, store.hydrated]).toEqual(['/home/streamer/Videos', 'private', false, true])
  })

  test('no folder resolves and the file cannot be read: hydrate rejects after the flag is set', async () => {
    shell.folders = { video: new Error('no videos'), home: new Error('no home') }
    shell.failures.set('store|load', 'unreadable')
    const { store } = await load()
    await expect(store.hydrate()).rejects.toBe('no home')
    expect([store.recordingPath, store.hydrated]).toEqual(['', true])
  })
})

describe('setters', () => {
  test.each([
    ['setRecordingPath', 'recordingPath', '/mnt/rec'],
    ['setVisibility', 'visibility', 'private'],
    ['setHideWatermark', 'hideWatermark', true],
    ['setAllowAssistantControl', 'allowAssistantControl', false],
    ['setLastSource', 'lastSource', { kind: 'window', processName: 'game', title: 'Game' }],
    ['setLastMic', 'lastMic', { on: true, deviceId: 'mic-1' }],
  ] as const)('%s writes, saves, and on failure logs without undoing', async (setter, key, value) => {
    const { store } = await load()
    await (store[setter] as (v: unknown) => Promise<void>)(value)
    expect(store[key]).toEqual(value)
    expect(shell.files.get('settings.json')).toEqual({ [key]: value })

    shell.failures.set('store|save', 'disk full')
    const next = typeof value === 'boolean' ? !value : key === 'visibility' ? 'public' : key === 'recordingPath' ? '/other' : null
    await expect((store[setter] as (v: unknown) => Promise<void>)(next)).resolves.toBeUndefined()
    expect(store[key]).toEqual(next)
    expect(shell.files.get('settings.json')).toEqual({ [key]: value })
    expect(errors).toEqual([`[settingsStore] Failed to persist ${key}: disk full`])
  })

  test('the file survives a new page: what a setter wrote is what hydrate reads', async () => {
    const first = await load()
    await first.store.hydrate()
    await first.store.setVisibility('private')
    await first.store.setLastMic({ on: false, deviceId: 'usb' })

    vi.resetModules()
    setActivePinia(createPinia())
    const second = await load()
    await second.store.hydrate()
    expect(fields(second.store)).toEqual({ ...defaults, visibility: 'private', lastMic: { on: false, deviceId: 'usb' } })
  })
})

describe('loadSfuConfig', () => {
  test.each([
    { name: 'no file', file: undefined, expected: { sfuWsUrl: 'wss://svc.test:3000', sfuHttpUrl: 'https://svc.test:3000' } },
    { name: 'another address', file: { sfuWsUrl: 'wss://127.0.0.1:4443' }, expected: { sfuWsUrl: 'wss://127.0.0.1:4443', sfuHttpUrl: 'https://svc.test:3000' } },
    { name: 'the empty text is used', file: { sfuWsUrl: '', sfuHttpUrl: '' }, expected: { sfuWsUrl: '', sfuHttpUrl: '' } },
    { name: 'null falls back', file: { sfuWsUrl: null, sfuHttpUrl: 'https://h:1' }, expected: { sfuWsUrl: 'wss://svc.test:3000', sfuHttpUrl: 'https://h:1' } },
  ])('$name', async ({ file, expected }) => {
    if (file) shell.files.set('config.json', file)
    const { loadSfuConfig } = await load()
    expect(await loadSfuConfig()).toEqual(expected)
  })

  test('a store that cannot be opened gives the defaults without a word, and the page never writes it', async () => {
    shell.failures.set('store|load', 'broken')
    const { loadSfuConfig } = await load()
    expect(await loadSfuConfig()).toEqual({ sfuWsUrl: 'wss://svc.test:3000', sfuHttpUrl: 'https://svc.test:3000' })
    expect(errors).toEqual([])
    expect(shell.calls.filter((c) => c === 'store|set' || c === 'store|save')).toEqual([])
  })
})
