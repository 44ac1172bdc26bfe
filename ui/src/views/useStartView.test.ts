import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, ref, type EffectScope } from 'vue'
import type { StreamSessionEvents, StreamStatus } from '../session/types'
import { liveBusy } from '../stores/live'
import { useQualityStore } from '../stores/quality'
import { useSettingsStore } from '../stores/settings'
import type { MonitorSource, WindowSource } from './startSources'

// Everything the view does in order, across the session, the commands and the window.
const log: string[] = []

type Answer = unknown | ((args: Record<string, unknown>) => unknown)
let answers: Record<string, Answer> = {}
const answerInvoke = async (cmd: string, args: Record<string, unknown> = {}) => {
  // The stores' file writes through the shell's extensions are not part of the order under test.
  if (!cmd.startsWith('plugin:')) log.push(`invoke ${cmd}`)
  const answer = answers[cmd]
  const value = typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer
  return value instanceof Error ? Promise.reject(value) : value
}
const invoke = vi.fn(answerInvoke)
vi.mock('../native/bridge', () => ({ invoke: (cmd: string, args?: Record<string, unknown>) => invoke(cmd, args) }))

const remote = {
  setStartViewHandle: vi.fn((_handle: unknown) => {}),
  logRemoteOutcome: vi.fn((..._parts: unknown[]) => {}),
  notifyDesktop: vi.fn(async (_text: string) => {}),
}
vi.mock('../remote/remoteControl', () => ({
  setStartViewHandle: (h: unknown) => remote.setStartViewHandle(h),
  logRemoteOutcome: (...a: unknown[]) => remote.logRemoteOutcome(...a),
  notifyDesktop: (t: string) => remote.notifyDesktop(t),
}))

const apiRequest = vi.fn(async () => ({ status: 200, ok: true, json: async () => ({ messages: [], live: true }) }))
const openExternal = vi.fn(async () => {})
vi.mock('../api/client', () => ({
  apiRequest: (...a: unknown[]) => (apiRequest as (...x: unknown[]) => unknown)(...a),
  getAppVersion: async () => '0.7.6',
  openExternal: (t: string) => (openExternal as (t: string) => Promise<void>)(t),
}))
vi.mock('../native/app', () => ({
  getServiceSettings: async () => ({ serviceHost: 'kelvane.test', sfuWsUrl: 'wss://sfu.test:3000', sfuHttpUrl: '', sfuHostLabel: 'sfu.test' }),
}))
vi.mock('../native/path', () => ({ join: async (...parts: string[]) => parts.join('/') }))
const openPath = vi.fn(async () => {})
vi.mock('../native/opener', () => ({ openPath: (p: string) => (openPath as (p: string) => Promise<void>)(p) }))

// The session as the view sees it: it raises producerCreated at the end of a start, and a destroy during a
// start makes the start fail with the cancellation error, as the real one does.
function abortError(): Error {
  const error = new Error('Stream start cancelled')
  error.name = 'AbortError'
  return error
}
const session = {
  handlers: {} as Partial<StreamSessionEvents>,
  status: { systemAudio: 'process', mic: 'on', notice: null } as StreamStatus,
  startGate: null as null | { promise: Promise<void>; release: () => void },
  initError: null as unknown,
  startError: null as unknown,
  cancel: null as null | ((e: Error) => void),
  init: vi.fn(async (..._args: unknown[]) => {
    log.push('init')
    if (session.initError) throw session.initError
  }),
  startSharing: vi.fn(async (..._args: unknown[]): Promise<StreamStatus> => {
    log.push('startSharing')
    if (session.startError) throw session.startError
    if (session.startGate) {
      await new Promise<void>((resolve, reject) => {
        session.cancel = reject
        session.startGate!.promise.then(resolve)
      })
    }
    session.handlers.producerCreated?.('producer-video-1', 'session-1')
    return session.status
  }),
  switchSource: vi.fn(async (..._args: unknown[]) => {
    log.push('switchSource')
  }),
  destroy: vi.fn(async () => {
    log.push('destroy')
    session.cancel?.(abortError())
    session.cancel = null
  }),
  on(event: keyof StreamSessionEvents, callback: never) {
    session.handlers[event] = callback
  },
}
vi.mock('../session/useStreamSession', () => ({
  useStreamSession: () => ({ isConnected: ref(false), viewerCount: ref(0), ...session, on: session.on }),
}))

const resize = {
  widen: vi.fn(async () => void log.push('widen')),
  narrow: vi.fn(async () => void log.push('narrow')),
  addedWidth: () => 0,
}

const { useStartView } = await import('./useStartView')

const monitors = (count: number): MonitorSource[] =>
  Array.from({ length: count }, (_, i) => ({ name: `Monitor ${i + 1}`, x: i * 1920, y: 0, width: 1920, height: 1080, thumbnail: '' }))
const windows: WindowSource[] = [
  { id: 0x400001, pid: 900, title: 'Level 1', process_name: 'game.exe', thumbnail: 'AAAA' },
  { id: 0x400002, pid: 901, title: 'Docs', process_name: 'firefox', thumbnail: '' },
]
const mics = [
  { id: 'mic-a', name: 'USB', isDefault: false },
  { id: 'mic-b', name: 'Headset', isDefault: true },
]

let scope: EffectScope
const navigate = vi.fn()

function makeView() {
  return scope.run(() => useStartView({ navigate, resizeQueue: resize }))!
}

async function mounted() {
  const view = makeView()
  await view.mount()
  log.length = 0
  return view
}

beforeEach(() => {
  setActivePinia(createPinia())
  scope = effectScope()
  log.length = 0
  answers = { list_monitors: monitors(1), list_windows: windows, list_audio_inputs: mics, get_preview_frame: '' }
  session.handlers = {}
  session.status = { systemAudio: 'process', mic: 'on', notice: null }
  session.startGate = null
  session.initError = null
  session.startError = null
  session.cancel = null
  vi.clearAllMocks()
  invoke.mockImplementation(answerInvoke)
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  scope.stop()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('loading the sources', () => {
  it.each([
    {
      name: 'one monitor and windows',
      monitors: monitors(1), windows,
      ids: [-1, 0x400001, 0x400002], titles: ['Entire Screen', 'Level 1', 'Docs'], kinds: ['desktop', 'game', 'browser'],
    },
    {
      name: 'two monitors',
      monitors: monitors(2), windows: [],
      ids: [-1, -2], titles: ['Monitor 1', 'Monitor 2'], kinds: ['desktop', 'desktop'],
    },
    {
      name: 'no monitor and a failing window list: the fallback entry alone',
      monitors: [], windows: new Error('EnumWindows failed: x'),
      ids: [0], titles: ['Entire Screen'], kinds: ['desktop'],
    },
    {
      name: 'a failing monitor list: the fallback entry before the windows',
      monitors: new Error('no display'), windows,
      ids: [0, 0x400001, 0x400002], titles: ['Entire Screen', 'Level 1', 'Docs'], kinds: ['desktop', 'game', 'browser'],
    },
  ])('$name', async ({ monitors: listed, windows: windowList, ids, titles, kinds }) => {
    answers.list_monitors = listed
    answers.list_windows = windowList
    const view = makeView()
    await view.mount()
    expect(view.sources.value.map((s) => s.id)).toEqual(ids)
    expect(view.sources.value.map((s) => s.title)).toEqual(titles)
    expect(view.sources.value.map((s) => s.kind)).toEqual(kinds)
    expect(view.shown.value?.id).toBe(ids[0])
  })

  it('logs the failing lists with their tags', async () => {
    answers.list_monitors = new Error('m')
    answers.list_windows = new Error('w')
    answers.list_audio_inputs = new Error('a')
    const view = makeView()
    await view.mount()
    expect(console.error).toHaveBeenCalledWith('[Monitors] list_monitors failed:', expect.any(Error))
    expect(console.error).toHaveBeenCalledWith('[Sources] list_windows failed:', expect.any(Error))
    expect(console.error).toHaveBeenCalledWith('[Mics] list_audio_inputs failed:', expect.any(Error))
    expect([view.availableMics.value, view.micDevice.value]).toEqual([[], ''])
  })

  it('finds the saved window and microphone again at mount, registers the handle and reads the version', async () => {
    const settings = useSettingsStore()
    settings.lastSource = { kind: 'window', processName: 'firefox', title: 'Old title' }
    settings.lastMic = { on: false, deviceId: 'mic-a' }
    const view = makeView()
    await view.mount()
    expect(view.selectedId.value).toBe(0x400002)
    expect([view.micOn.value, view.micDevice.value]).toEqual([false, 'mic-a'])
    expect(remote.setStartViewHandle).toHaveBeenCalledWith({ start: expect.any(Function), stop: expect.any(Function) })
    expect(view.versionLabel.value).toBe('v0.7.6')
  })

  it('keeps the default microphone when the saved one is gone', async () => {
    useSettingsStore().lastMic = { on: true, deviceId: 'unplugged' }
    const view = makeView()
    await view.mount()
    expect([view.micOn.value, view.micDevice.value]).toEqual([true, 'mic-b'])
  })
})

describe('going live and tearing down', () => {
  it('connects, goes live on producerCreated, and tears down in order', async () => {
    useQualityStore().pick('1080p60')
    const view = await mounted()
    view.onSelect(0x400001)
    expect(useSettingsStore().lastSource).toEqual({ kind: 'window', processName: 'game.exe', title: 'Level 1' })
    await view.onStart()
    expect(view.state.value).toBe('live')
    expect(liveBusy.value).toBe(true)
    expect(useSettingsStore().lastMic).toEqual({ on: true, deviceId: 'mic-b' })
    expect(session.init).toHaveBeenCalledWith('', expect.objectContaining({ sfuWsUrl: expect.any(String) }))
    expect(session.startSharing).toHaveBeenCalledWith(0x400001, 900, true, 'mic-b', null, 'public', '1080p60')
    expect(log).toEqual(['init', 'startSharing', 'invoke discord_set_streaming', 'widen'])
    expect(invoke).toHaveBeenCalledWith('discord_set_streaming', { producerId: 'producer-video-1' })
    expect(apiRequest).toHaveBeenCalledWith('GET', 'streams/producer-video-1/chat', undefined, '')
    expect(view.producerId.value).toBe('producer-video-1')
    expect(view.share.value).toBe('kelvane.test?streamId=producer-video-1')
    expect(view.liveQuality.value).toBe('1080p60')

    log.length = 0
    await view.teardown()
    expect(log).toEqual(['destroy', 'narrow', 'invoke discord_clear'])
    expect([view.state.value, view.producerId.value, liveBusy.value]).toEqual(['idle', '', false])
    expect(view.chat.ready.value).toBe(false)
  })

  it.each([
    { name: 'a single monitor', monitors: monitors(1), windows, args: [0, 0, true, 'mic-b', 0, 'public', '720p30'] },
    { name: 'the fallback entry', monitors: [], windows: new Error('x'), args: [0, 0, true, 'mic-b', 0, 'public', '720p30'] },
  ])('starts $name as monitor with window handle 0', async ({ monitors: listed, windows: windowList, args }) => {
    answers.list_monitors = listed
    answers.list_windows = windowList
    const view = await mounted()
    await view.onStart()
    expect(session.startSharing).toHaveBeenCalledWith(...args)
  })

  it('passes no microphone id when none is chosen and the private access when set', async () => {
    answers.list_audio_inputs = []
    const view = await mounted()
    await view.pickVisibility('private')
    await view.onStart()
    expect(session.startSharing).toHaveBeenCalledWith(0, 0, true, null, 0, 'private', '720p30')
  })

  it.each([
    ['the socket cannot be opened', 'initError', new Error('WebSocket connection failed (check auth token or server availability)'),
      'Failed to start stream: WebSocket connection failed (check auth token or server availability)'],
    ['a request times out', 'startError', Object.assign(new Error('Request has timed-out'), { name: 'FbRpcError' }), 'Failed to start stream: Request has timed-out'],
    ['start_stream fails with a plain text', 'startError', 'No capture source', 'Failed to start stream: No capture source'],
  ] as const)('%s: error banner, idle, and the error stays', async (_name, key, error, banner) => {
    const view = await mounted()
    session[key] = error
    await view.onStart()
    expect(view.errorBanner.value).toBe(banner)
    expect(view.banner.value).toBe(banner)
    expect(view.state.value).toBe('idle')
    expect(log.at(-1)).toBe('invoke discord_clear')
    expect(log).toContain('destroy')
    expect(console.error).toHaveBeenCalledWith('[MediaSoup] Failed to start stream:', error)
    expect(view.lastSession.value).toBeNull()
    expect(view.micOn.value).toBe(true)
  })

  it('shows a reduced-audio notice and turns a failed microphone off', async () => {
    session.status = { systemAudio: 'silence', mic: 'failed', notice: 'Game audio unavailable' }
    const view = await mounted()
    await view.onStart()
    expect(view.state.value).toBe('live')
    expect(view.noticeBanner.value).toBe('Game audio unavailable')
    expect(view.micOn.value).toBe(false)
    view.dismissNotice()
    expect(view.banner.value).toBe('')
  })

  it.each([
    ['ended', 'The stream was ended by the server.'],
    ['disconnected', 'Lost connection to the server. The stream was stopped.'],
  ] as const)('the server ending the stream (%s) tears down with a notice', async (reason, notice) => {
    const view = await mounted()
    await view.onStart()
    view.errorBanner.value = 'Failed to switch source: x'
    session.handlers.streamEnded!(reason)
    await vi.waitFor(() => expect(view.noticeBanner.value).toBe(notice))
    expect([view.state.value, view.errorBanner.value]).toEqual(['idle', ''])
  })

  it('a socket dropping while connecting ends the start silently with the lost-connection notice', async () => {
    let release!: () => void
    session.startGate = { promise: new Promise<void>((r) => (release = r)), release: () => release() }
    const view = await mounted()
    const starting = view.onStart()
    await vi.waitFor(() => expect(session.cancel).not.toBeNull())
    expect(view.state.value).toBe('connecting')
    session.handlers.streamEnded!('disconnected')
    await starting
    await vi.waitFor(() => expect(view.noticeBanner.value).toBe('Lost connection to the server. The stream was stopped.'))
    expect([view.state.value, view.errorBanner.value]).toEqual(['idle', ''])
    expect(console.error).not.toHaveBeenCalledWith('[MediaSoup] Failed to start stream:', expect.anything())
  })

  it('sums up the last session by whole minutes or seconds with the peak viewers', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    const view = await mounted()
    for (const [seconds, duration] of [[59, '59s'], [61, '1m'], [125, '2m']] as const) {
      vi.setSystemTime(new Date('2026-01-01T10:00:00Z'))
      await view.onStart()
      session.handlers.viewerCount!(3)
      session.handlers.viewerCount!(7)
      session.handlers.viewerCount!(2)
      expect([view.viewerCount.value, view.peakViewers.value]).toEqual([2, 7])
      vi.setSystemTime(new Date(Date.parse('2026-01-01T10:00:00Z') + seconds * 1000 + 400))
      await view.teardown()
      expect(view.lastSession.value).toEqual({ duration, peakViewers: 7 })
    }
    await view.onStart()
    expect(view.peakViewers.value).toBe(0)
  })

  it('counts the viewers of each stream from 0, a count sent before the stream is live included', async () => {
    const view = await mounted()
    await view.onStart()
    session.handlers.viewerCount!(7)
    expect([view.viewerCount.value, view.peakViewers.value]).toEqual([7, 7])
    await view.teardown()
    let release!: () => void
    session.startGate = { promise: new Promise<void>((r) => (release = r)), release: () => release() }
    const starting = view.onStart()
    await vi.waitFor(() => expect(view.state.value).toBe('connecting'))
    expect(view.viewerCount.value).toBe(0)
    session.handlers.viewerCount!(2)
    release()
    await starting
    expect([view.state.value, view.viewerCount.value]).toEqual(['live', 2])
  })

  it('hands chat pushes to the chat', async () => {
    const view = await mounted()
    await view.onStart()
    await vi.waitFor(() => expect(view.chat.ready.value).toBe(true))
    session.handlers.chatMessage!({ id: 5, user_id: 3, name: 'V', body: 'hi', sent_at: 1 })
    session.handlers.chatMessage!({ id: 6, user_id: 3, name: 'V', body: 'yo', sent_at: 2 })
    session.handlers.chatDeleted!([5])
    expect(view.chat.messages.value.map((m) => m.id)).toEqual([6])
  })

  it('unmounting while live destroys the session and narrows the window, and nothing else', async () => {
    const view = await mounted()
    await view.onStart()
    log.length = 0
    view.unmount()
    await Promise.resolve()
    expect(log).toEqual(['narrow', 'destroy'])
    expect(remote.setStartViewHandle).toHaveBeenLastCalledWith(null)
    expect(liveBusy.value).toBe(false)
  })
})

describe('remote start and stop', () => {
  const start = { requestId: 'r-1', access: 'private' as const, requestedBy: 'Helper' }
  const stop = { requestId: 'r-2', requestedBy: 'Helper' }

  it.each([
    {
      name: 'started with the saved source and the command access',
      saved: { kind: 'monitor', index: 0, name: 'Entire Screen' }, arrange: () => {},
      outcome: 'started', state: 'live', notice: '', remoteBanner: 'Helper started your stream (private).',
      notified: 'Helper started your stream (private).',
    },
    {
      name: 'no saved source',
      saved: null, arrange: () => {},
      outcome: 'no_source', state: 'idle',
      notice: 'Helper tried to start your stream, but no capture source is selected. Open Kelvane to pick one.',
      remoteBanner: '',
      notified: 'Helper tried to start your stream, but no capture source is selected. Open Kelvane to pick one.',
    },
    {
      name: 'a saved window that is not open',
      saved: { kind: 'window', processName: 'gone.exe', title: 'x' }, arrange: () => {},
      outcome: 'no_source', state: 'idle',
      notice: 'Helper tried to start your stream, but no capture source is selected. Open Kelvane to pick one.',
      remoteBanner: '', notified: expect.any(String),
    },
    {
      name: 'a failed start',
      saved: { kind: 'monitor', index: 0, name: 'Entire Screen' },
      arrange: () => (session.startError = 'encoder missing'),
      outcome: 'failed: Failed to start stream: encoder missing', state: 'idle', notice: '', remoteBanner: '', notified: null,
    },
  ] as const)('$name', async ({ saved, arrange, outcome, state, notice, remoteBanner, notified }) => {
    useSettingsStore().lastSource = saved as never
    const view = await mounted()
    arrange()
    await view.remoteStart(start)
    expect(remote.logRemoteOutcome).toHaveBeenCalledWith('StartStream', 'r-1', outcome)
    expect(view.state.value).toBe(state)
    expect(view.noticeBanner.value).toBe(notice)
    expect(view.remoteBanner.value).toBe(remoteBanner)
    if (notified === null) expect(remote.notifyDesktop).not.toHaveBeenCalled()
    else expect(remote.notifyDesktop).toHaveBeenCalledWith(notified)
    if (outcome === 'started') {
      expect(session.startSharing).toHaveBeenCalledWith(0, 0, true, 'mic-b', 0, 'private', '720p30')
      expect(log.filter((line) => line.startsWith('invoke list_'))).toEqual(['invoke list_monitors', 'invoke list_audio_inputs', 'invoke list_windows'])
    } else if (outcome === 'no_source') {
      expect(session.init).not.toHaveBeenCalled()
    }
  })

  it('logs already_live while connecting or live and changes nothing', async () => {
    useSettingsStore().lastSource = { kind: 'monitor', index: 0, name: 'Entire Screen' }
    let release!: () => void
    session.startGate = { promise: new Promise<void>((r) => (release = r)), release: () => release() }
    const view = await mounted()
    const starting = view.onStart()
    await vi.waitFor(() => expect(view.state.value).toBe('connecting'))
    await view.remoteStart(start)
    release()
    await starting
    await view.remoteStart(start)
    expect(remote.logRemoteOutcome.mock.calls).toEqual([
      ['StartStream', 'r-1', 'already_live'],
      ['StartStream', 'r-1', 'already_live'],
    ])
    expect(session.startSharing).toHaveBeenCalledTimes(1)
    expect(view.remoteBanner.value).toBe('')
  })

  it('logs already_live when a start begins while the remote start reloads the lists', async () => {
    useSettingsStore().lastSource = { kind: 'monitor', index: 0, name: 'Entire Screen' }
    const view = await mounted()
    let releaseList!: () => void
    const gate = new Promise<void>((r) => (releaseList = r))
    answers.list_windows = () => gate.then(() => windows)
    const remoteStarting = view.remoteStart(start)
    await view.onStart()
    releaseList()
    await remoteStarting
    expect(remote.logRemoteOutcome).toHaveBeenCalledWith('StartStream', 'r-1', 'already_live')
    expect(session.startSharing).toHaveBeenCalledTimes(1)
  })

  it('a remote stop while idle is ignored; while live it tears down and notifies', async () => {
    const view = await mounted()
    await view.remoteStop(stop)
    expect(remote.logRemoteOutcome).toHaveBeenLastCalledWith('StopStream', 'r-2', 'ignored_not_live')
    expect(session.destroy).not.toHaveBeenCalled()
    await view.onStart()
    await view.remoteStop(stop)
    expect(remote.logRemoteOutcome).toHaveBeenLastCalledWith('StopStream', 'r-2', 'stopped')
    expect(remote.notifyDesktop).toHaveBeenCalledWith('Helper ended your stream.')
    expect(view.state.value).toBe('idle')
  })

  it('a remote stop while connecting cancels the start silently: idle without an error banner', async () => {
    let release!: () => void
    session.startGate = { promise: new Promise<void>((r) => (release = r)), release: () => release() }
    const view = await mounted()
    const starting = view.onStart()
    await vi.waitFor(() => expect(session.cancel).not.toBeNull())
    await view.remoteStop(stop)
    await starting
    expect([view.state.value, view.errorBanner.value, view.noticeBanner.value]).toEqual(['idle', '', ''])
    expect(remote.logRemoteOutcome).toHaveBeenLastCalledWith('StopStream', 'r-2', 'stopped')
  })
})

describe('one start at a time, and a teardown wins over the start', () => {
  // Holds the first shell call that matches until the test lets it go.
  function holdCall(matches: (cmd: string, args: Record<string, unknown>) => boolean) {
    let release!: () => void
    const gate = new Promise<void>((resolve) => (release = resolve))
    let reached = false
    invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => {
      if (!reached && matches(cmd, args)) {
        reached = true
        await gate
      }
      return answerInvoke(cmd, args)
    })
    return { release, reached: () => reached }
  }
  const readingAddresses = (cmd: string, args: Record<string, unknown>) => cmd === 'plugin:store|load' && args.path === 'config.json'
  const savingChoices = (cmd: string) => cmd === 'plugin:store|save'

  it.each([
    { name: 'a remote stop while the addresses are read', held: readingAddresses, end: 'remoteStop' },
    { name: 'leaving the view while the addresses are read', held: readingAddresses, end: 'unmount' },
    { name: 'leaving the view while the choices are saved', held: savingChoices, end: 'unmount' },
  ] as const)('$name: the start goes no further', async ({ held, end }) => {
    const view = await mounted()
    const hold = holdCall(held)
    const starting = view.onStart()
    await vi.waitFor(() => expect(hold.reached()).toBe(true))
    if (end === 'remoteStop') {
      await view.remoteStop({ requestId: 'r-2', requestedBy: 'Helper' })
      expect(remote.logRemoteOutcome).toHaveBeenLastCalledWith('StopStream', 'r-2', 'stopped')
    } else {
      view.unmount()
    }
    hold.release()
    await starting
    expect(session.init).not.toHaveBeenCalled()
    expect(session.startSharing).not.toHaveBeenCalled()
    expect(log).not.toContain('invoke discord_set_streaming')
    expect(view.errorBanner.value).toBe('')
    if (end === 'remoteStop') expect(view.state.value).toBe('idle')
  })

  it('a double click on start connects once', async () => {
    const view = await mounted()
    const hold = holdCall(savingChoices)
    const first = view.onStart()
    const second = view.onStart()
    hold.release()
    await Promise.all([first, second])
    expect(session.init).toHaveBeenCalledTimes(1)
    expect(session.startSharing).toHaveBeenCalledTimes(1)
    expect(view.state.value).toBe('live')
    // The next stream starts as usual once this one has ended.
    await view.teardown()
    await view.onStart()
    expect(session.init).toHaveBeenCalledTimes(2)
    expect(view.state.value).toBe('live')
  })

  it('a click while connecting or live starts nothing', async () => {
    let release!: () => void
    session.startGate = { promise: new Promise<void>((r) => (release = r)), release: () => release() }
    const view = await mounted()
    const starting = view.onStart()
    await vi.waitFor(() => expect(view.state.value).toBe('connecting'))
    await view.onStart()
    release()
    await starting
    await view.goLive()
    expect(session.init).toHaveBeenCalledTimes(1)
    expect(view.state.value).toBe('live')
  })
})

describe('preview polling while live', () => {
  it('keeps one call in flight, keeps the last frame on an empty answer, and stops when idle', async () => {
    vi.useFakeTimers()
    const view = await mounted()
    const pending: Array<(value: string) => void> = []
    answers.get_preview_frame = () => new Promise<string>((resolve) => pending.push(resolve))
    await view.onStart()
    await vi.advanceTimersByTimeAsync(66 * 5)
    expect(pending).toHaveLength(1)
    pending[0]('FRAME1')
    await vi.advanceTimersByTimeAsync(66)
    expect(view.previewFrame.value).toBe('FRAME1')
    expect(pending).toHaveLength(2)
    pending[1]('')
    await vi.advanceTimersByTimeAsync(66)
    expect(view.previewFrame.value).toBe('FRAME1')
    pending[2]('FRAME3')
    await vi.advanceTimersByTimeAsync(0)
    expect(view.previewFrame.value).toBe('FRAME3')

    await view.teardown()
    expect(view.previewFrame.value).toBe('')
    const calls = pending.length
    pending.at(-1)!('AFTER')
    await vi.advanceTimersByTimeAsync(66 * 10)
    expect(pending).toHaveLength(calls)
    expect(view.previewFrame.value).toBe('')
  })

  it('asks for no frame while the page is hidden, and polls again once it shows', async () => {
    vi.useFakeTimers()
    let visibility = 'hidden'
    vi.stubGlobal('document', { get visibilityState() { return visibility } })
    try {
      const view = await mounted()
      let calls = 0
      answers.get_preview_frame = () => `F${++calls}`
      await view.onStart()
      await vi.advanceTimersByTimeAsync(66 * 5)
      expect(calls).toBe(0)
      visibility = 'visible'
      await vi.advanceTimersByTimeAsync(66)
      expect(view.previewFrame.value).toBe('F1')
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('ignores a failing preview call and polls again', async () => {
    vi.useFakeTimers()
    const view = await mounted()
    let n = 0
    answers.get_preview_frame = () => (++n === 1 ? new Error('slot broken') : `F${n}`)
    await view.onStart()
    await vi.advanceTimersByTimeAsync(66 * 3)
    expect(view.previewFrame.value).toBe('F3')
  })
})

describe('actions while live', () => {
  it('switches the source once at a time and saves it on success', async () => {
    const view = await mounted()
    await view.onStart()
    let release!: () => void
    session.switchSource.mockImplementationOnce(() => new Promise<void>((r) => (release = r)))
    const first = view.switchSource(0x400001)
    expect(view.switchingId.value).toBe(0x400001)
    await view.switchSource(0x400002)
    await view.switchSource(-1)
    release()
    await first
    expect(session.switchSource.mock.calls).toEqual([[0x400001, null]])
    expect([view.selectedId.value, view.switchingId.value]).toEqual([0x400001, null])
    expect(useSettingsStore().lastSource).toEqual({ kind: 'window', processName: 'game.exe', title: 'Level 1' })
    await view.switchSource(-1)
    expect(session.switchSource).toHaveBeenLastCalledWith(0, 0)
    await view.switchSource(12345)
    expect(session.switchSource).toHaveBeenCalledTimes(2)
  })

  it('keeps the selection on a failed switch and shows the error', async () => {
    const view = await mounted()
    await view.onStart()
    session.switchSource.mockRejectedValueOnce('Source not found')
    await view.switchSource(0x400002)
    expect(view.selectedId.value).toBe(-1)
    expect(view.errorBanner.value).toBe('Failed to switch source: Source not found')
    expect(view.switchingId.value).toBeNull()
  })

  it('a picker choice while live switches the running capture; while idle it selects', async () => {
    const view = await mounted()
    await view.onPicked({ windowHandle: 0x400002, processPid: 901 })
    expect(view.selectedId.value).toBe(0x400002)
    expect(session.switchSource).not.toHaveBeenCalled()
    await view.onStart()
    await view.onPicked({ windowHandle: 0, processPid: 0, monitorIndex: 0 })
    expect(session.switchSource).toHaveBeenCalledWith(0, 0)
    expect(view.selectedId.value).toBe(-1)
  })

  it('reloads the sources for a picked window it does not know', async () => {
    const view = await mounted()
    answers.list_windows = [...windows, { id: 77, pid: 5, title: 'New', process_name: 'new.exe', thumbnail: '' }]
    await view.onPicked({ windowHandle: 77, processPid: 5 })
    expect(view.selectedId.value).toBe(77)
    expect(useSettingsStore().lastSource).toEqual({ kind: 'window', processName: 'new.exe', title: 'New' })
  })

  it('mutes through the native side only while live; a failure keeps the switch', async () => {
    const view = await mounted()
    view.toggleMic()
    expect(view.micOn.value).toBe(false)
    expect(invoke).not.toHaveBeenCalledWith('set_mic_muted', expect.anything())
    view.toggleMic()
    await view.onStart()
    answers.set_mic_muted = new Error('no stream')
    view.toggleMic()
    await vi.waitFor(() => expect(console.error).toHaveBeenCalledWith('[Mic] set_mic_muted failed:', expect.any(Error)))
    expect(invoke).toHaveBeenCalledWith('set_mic_muted', { muted: true })
    expect(view.micOn.value).toBe(false)
  })

  it.each([
    { name: 'watermarked', path: '/home/u/Videos', hide: false, watermark: true },
    { name: 'without watermark', path: '/home/u/Videos', hide: true, watermark: false },
  ])('starts a recording $name in the recording folder', async ({ path, hide, watermark }) => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date('2025-03-04T09:05:07.500Z'))
    const settings = useSettingsStore()
    settings.recordingPath = path
    settings.hideWatermark = hide
    const view = await mounted()
    await view.startRecording()
    expect(invoke).toHaveBeenCalledWith('start_recording', { path: `${path}/recording_2025-03-04_09-05-07.mp4`, watermark })
  })

  it('does nothing without a recording folder, and shows a failed start', async () => {
    const view = await mounted()
    await view.startRecording()
    expect(invoke).not.toHaveBeenCalledWith('start_recording', expect.anything())
    expect(view.errorBanner.value).toBe('')
    expect(console.log).toHaveBeenCalledWith('[Recording] No recording path configured')
    useSettingsStore().recordingPath = '/r'
    answers.start_recording = () => Promise.reject('Not streaming')
    await view.startRecording()
    expect(view.errorBanner.value).toBe('Recording failed: Not streaming')
    answers.stop_recording = () => Promise.reject('No recording')
    await view.stopRecording()
    expect(console.error).toHaveBeenCalledWith('[Recording] Failed to stop:', 'No recording')
  })

  it('a recording that failed while live shows its native text when it is stopped', async () => {
    const view = await mounted()
    await view.onStart()
    answers.stop_recording = () => Promise.reject('Recording failed in rec_filesink: No space left on device')
    await view.stopRecording()
    expect(view.banner.value).toBe('Recording failed in rec_filesink: No space left on device')
    expect(console.log).not.toHaveBeenCalledWith('[Recording] Stopped')
    expect(view.state.value).toBe('live')
  })

  it("a recording the stream's stop found failed is told on the idle screen", async () => {
    const view = await mounted()
    await view.onStart()
    session.destroy.mockImplementationOnce(async () => {
      log.push('destroy')
      session.handlers.recordingFailed?.('Recording failed: data flow error')
    })
    await view.teardown()
    expect(view.state.value).toBe('idle')
    expect(view.banner.value).toBe('Recording failed: data flow error')
    expect(view.errorBanner.value).toBe('')
  })

  it('opens the recordings folder only when one is set, and the viewer link outside the page', async () => {
    const view = await mounted()
    view.openRecordings()
    expect(openPath).not.toHaveBeenCalled()
    useSettingsStore().recordingPath = '/home/u/Videos'
    view.openRecordings()
    expect(openPath).toHaveBeenCalledWith('/home/u/Videos')
    await view.onStart()
    view.openViewer()
    expect(openExternal).toHaveBeenCalledWith('https://kelvane.test?streamId=producer-video-1')
  })

  it('signs out and goes to the sign-in page even when clearing fails', async () => {
    const view = await mounted()
    const { useUserStore } = await import('../stores/user')
    const user = useUserStore()
    vi.spyOn(user, 'logout').mockRejectedValueOnce(new Error('disk full'))
    await view.logout()
    expect(console.error).toHaveBeenCalledWith('[Logout] Failed to clear state:', expect.any(Error))
    expect(navigate).toHaveBeenCalledWith('/login')
  })
})
