// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { FakeShell, type FakeUpdate } from '../testing/fakeShell'
import { loadPageModulesOnce } from '../testing/pageModules'

loadPageModulesOnce()

const MINUTE = 60_000
const FOCUS = 'window-focus-changed'

let shell: FakeShell
let logs: string[]

async function load() {
  return import('./updates')
}

// Lets every answer that is due arrive.
const settle = () => vi.advanceTimersByTimeAsync(0)
const checks = () => shell.calls.filter((c) => c === 'updater|check').length

function deferred<T>() {
  let resolve!: (value: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}

beforeEach(() => {
  vi.resetModules()
  vi.restoreAllMocks()
  vi.useFakeTimers({ now: new Date('2026-12-16T09:00:00Z') })
  shell = new FakeShell().install()
  logs = []
  const keep = (...parts: unknown[]) => void logs.push(parts.map(String).join(' '))
  vi.spyOn(console, 'warn').mockImplementation(keep)
  vi.spyOn(console, 'error').mockImplementation(keep)
})

afterEach(() => {
  vi.useRealTimers()
})

describe('background checks', () => {
  test('at start, every 4 hours, and on focus no sooner than 30 minutes after the last', async () => {
    const { startUpdateChecks } = await load()
    const stop = startUpdateChecks()
    await settle()
    expect(checks()).toBe(1)

    await vi.advanceTimersByTimeAsync(29 * MINUTE)
    shell.emit(FOCUS, true)
    await settle()
    expect(checks()).toBe(1)

    await vi.advanceTimersByTimeAsync(2 * MINUTE)
    shell.emit(FOCUS, false)
    await settle()
    expect(checks()).toBe(1)
    shell.emit(FOCUS, true)
    await settle()
    expect(checks()).toBe(2)

    // The 4-hour timer counts from the start.
    await vi.advanceTimersByTimeAsync(4 * 60 * MINUTE - 31 * MINUTE)
    expect(checks()).toBe(3)
    shell.emit(FOCUS, true)
    await settle()
    expect(checks()).toBe(3)

    stop()
    expect(shell.listenerCount(FOCUS)).toBe(0)
    await vi.advanceTimersByTimeAsync(9 * 60 * MINUTE)
    shell.emit(FOCUS, true)
    await settle()
    expect(checks()).toBe(3)
  })

  test('a focus listener that registers only after the stop is removed at once', async () => {
    const { startUpdateChecks } = await load()
    startUpdateChecks()()
    await settle()
    expect(shell.listenerCount(FOCUS)).toBe(0)
  })

  test('without focus events the checks still run', async () => {
    shell.failures.set('updater|check', 'unused')
    window.__KELVANE__!.listen = () => {
      throw 'no events'
    }
    const { startUpdateChecks } = await load()
    const stop = startUpdateChecks()
    await vi.advanceTimersByTimeAsync(4 * 60 * MINUTE)
    expect(checks()).toBe(2)
    stop()
  })

  test('a found update is kept; a failed check is logged, keeps it, and still counts', async () => {
    shell.updates = [{ version: '0.8.0', events: [] }, new Error('manifest unreachable')]
    const { checkInBackground, updateState } = await load()
    await checkInBackground()
    expect(updateState.availableUpdate?.version).toBe('0.8.0')

    await vi.advanceTimersByTimeAsync(31 * MINUTE)
    await checkInBackground()
    expect(updateState.availableUpdate?.version).toBe('0.8.0')
    expect(logs).toEqual(['[Updater] Background check failed: manifest unreachable'])

    await vi.advanceTimersByTimeAsync(10 * MINUTE)
    await checkInBackground()
    expect(checks()).toBe(2)
  })

  test('a check that finds nothing clears the offer', async () => {
    shell.updates = [{ version: '0.8.0', events: [] }, null]
    const { checkInBackground, updateState } = await load()
    await checkInBackground()
    await vi.advanceTimersByTimeAsync(30 * MINUTE)
    await checkInBackground()
    expect(updateState.availableUpdate).toBeNull()
  })

  test('no check while the version is unsupported or an installation runs', async () => {
    const { checkInBackground, markUnsupported, updateState } = await load()
    updateState.updating = true
    await checkInBackground()
    updateState.updating = false
    markUnsupported('Too old')
    await checkInBackground()
    expect(checks()).toBe(0)
    expect(updateState.lastBackgroundCheck).toBe(0)
  })

  test('a check answering after an installation began leaves the offer alone', async () => {
    const background = deferred<unknown>()
    let call = 0
    shell.handlers.set('updater|check', () => (++call === 1 ? background.promise : null))
    const { checkInBackground, installUpdate, updateState } = await load()
    const pending = checkInBackground()
    await settle()
    expect(await installUpdate()).toBe(false)
    expect(updateState.updateStatus).toBe('You are on the latest version.')
    background.resolve({ rid: 99, version: '0.8.0', currentVersion: '0.7.6' })
    await pending
    expect(updateState.availableUpdate).toBeNull()
  })
})

describe('markUnsupported', () => {
  test.each([
    ['Upgrade now', 'Upgrade now'],
    ['', 'This version of Kelvane is no longer supported.'],
    [undefined, 'This version of Kelvane is no longer supported.'],
    [null, 'This version of Kelvane is no longer supported.'],
  ])('%j shows %j', async (message, shown) => {
    const { markUnsupported, updateState } = await load()
    markUnsupported(message)
    expect(updateState.unsupportedMessage).toBe(shown)
  })
})

describe('installUpdate', () => {
  test.each([
    {
      name: 'with a size',
      events: [
        { event: 'Started', data: { contentLength: 100 } },
        { event: 'Progress', data: { chunkLength: 30 } },
        { event: 'Progress', data: { chunkLength: 50 } },
        { event: 'Progress', data: { chunkLength: 40 } },
        { event: 'Finished' },
      ],
      seen: [null, 0.3, 0.8, 1, 1],
    },
    {
      name: 'without a size',
      events: [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 30 } }, { event: 'Progress', data: { chunkLength: 50 } }, { event: 'Finished' }],
      seen: [null, null, null, 1],
    },
    {
      name: 'with a size of 0',
      events: [{ event: 'Started', data: { contentLength: 0 } }, { event: 'Progress', data: { chunkLength: 30 } }, { event: 'Finished' }],
      seen: [null, null, 1],
    },
  ])('progress $name, then the restart', async ({ events, seen }) => {
    shell.updates = [{ version: '0.8.0', events: [] }]
    const { installUpdate, updateState } = await load()
    const observed: (number | null)[] = []
    let statusDuring = ''
    shell.handlers.set('updater|download_and_install', ({ channel }) => {
      statusDuring = updateState.updateStatus
      for (const event of events) {
        shell.emit(channel as string, event)
        observed.push(updateState.updateProgress)
      }
      return null
    })
    const install = installUpdate()
    expect([updateState.updating, updateState.updateStatus, updateState.updateProgress]).toEqual([true, 'Checking for updates…', null])
    expect(await install).toBe(true)
    expect(statusDuring).toBe('Downloading 0.8.0…')
    expect(observed).toEqual(seen)
    expect([updateState.updateStatus, updateState.updating, shell.restarts]).toEqual(['Installed. Restarting…', false, 1])
  })

  test('installs the update the background check found, without asking again', async () => {
    shell.updates = [{ version: '0.9.1', events: [{ event: 'Finished' }] } satisfies FakeUpdate]
    const { checkInBackground, installUpdate, updateState } = await load()
    await checkInBackground()
    expect(await installUpdate()).toBe(true)
    expect(checks()).toBe(1)
    expect(updateState.updateProgress).toBe(1)
  })

  test('no update: the status says so and nothing restarts', async () => {
    const { installUpdate, updateState } = await load()
    expect(await installUpdate()).toBe(false)
    expect([updateState.updateStatus, updateState.updating, shell.restarts]).toEqual(['You are on the latest version.', false, 0])
  })

  test.each([
    { name: 'the check fails', setup: (s: FakeShell) => (s.updates = [new Error('manifest unreachable')]), reason: 'manifest unreachable' },
    {
      name: 'the download is refused',
      setup: (s: FakeShell) => (s.updates = [{ version: '0.8.0', events: [{ event: 'Started', data: {} }], failure: 'signature does not match' }]),
      reason: 'signature does not match',
    },
    {
      name: 'the restart fails',
      setup: (s: FakeShell) => {
        s.updates = [{ version: '0.8.0', events: [{ event: 'Finished' }] }]
        s.restartFailure = 'restart refused'
      },
      reason: 'restart refused',
    },
  ])('$name: reported as a failure, and the user may try again', async ({ setup, reason }) => {
    setup(shell)
    const { installUpdate, updateState } = await load()
    expect(await installUpdate()).toBe(false)
    expect([updateState.updateStatus, updateState.updating]).toEqual([`Update failed: ${reason}`, false])
    expect(logs).toEqual([`[Updater] Failed: ${reason}`])
  })

  test('a second call while one runs answers false at once', async () => {
    const download = deferred<null>()
    shell.updates = [{ version: '0.8.0', events: [] }]
    shell.handlers.set('updater|download_and_install', () => download.promise)
    const { installUpdate } = await load()
    const first = installUpdate()
    await settle()
    expect(await installUpdate()).toBe(false)
    download.resolve(null)
    expect(await first).toBe(true)
    expect(shell.restarts).toBe(1)
  })
})
