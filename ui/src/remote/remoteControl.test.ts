// Remote control over the page's real socket binding and engine against an in-memory events server, with
// fake timers; the REST client, the stores and the notification extension are mocked at their modules.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FbRpcError, Method, StartStreamRequestT, StopStreamRequestT, ViewerCountRequestT } from '../rpc'
import { MemorySocketHub, flush, type MemorySocket } from '../session/memory-socket'

const api = vi.hoisted(() => ({
  apiRequest: vi.fn(),
  getAppVersion: vi.fn(),
}))
const stores = vi.hoisted(() => ({
  settings: { allowAssistantControl: true },
  user: { sessionHash: 'SECRET-TOKEN' },
  loadSfuConfig: vi.fn(),
}))
const notification = vi.hoisted(() => ({
  isPermissionGranted: vi.fn(),
  requestPermission: vi.fn(),
  sendNotification: vi.fn(),
}))

vi.mock('../api/client', () => api)
vi.mock('../stores/settings', () => ({ useSettingsStore: () => stores.settings, loadSfuConfig: stores.loadSfuConfig }))
vi.mock('../stores/user', () => ({ useUserStore: () => stores.user }))
vi.mock('../native/notification', () => notification)

type Remote = typeof import('./remoteControl')

let remote: Remote
let hub: MemorySocketHub
let openedAt: number[]
let lines: string[]
let hooks: { onUnauthorized: ReturnType<typeof vi.fn>; openStartView: ReturnType<typeof vi.fn> }

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] })
  vi.resetModules()
  remote = await import('./remoteControl')
  hub = new MemorySocketHub()
  openedAt = []
  hub.onCreate = (socket) => {
    openedAt.push(Date.now())
    queueMicrotask(() => socket.open())
  }
  vi.stubGlobal('WebSocket', hub.constructorFn)
  stores.settings.allowAssistantControl = true
  stores.user.sessionHash = 'SECRET-TOKEN'
  stores.loadSfuConfig.mockResolvedValue({ sfuWsUrl: 'wss://media.test:3000', sfuHttpUrl: 'https://media.test:3000' })
  api.getAppVersion.mockResolvedValue('0.7.6')
  api.apiRequest.mockResolvedValue({ status: 200 })
  hooks = { onUnauthorized: vi.fn(), openStartView: vi.fn() }
  lines = []
  for (const level of ['log', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      lines.push(args.map((arg) => (arg instanceof Error ? `${arg.name}: ${arg.message}` : String(arg))).join(' '))
    })
  }
})

afterEach(() => {
  remote.stopRemoteControl()
  remote.setStartViewHandle(null)
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  for (const mock of [api.apiRequest, api.getAppVersion, stores.loadSfuConfig, ...Object.values(notification)]) {
    mock.mockReset()
  }
})

function outcomes(): string[] {
  return lines.filter((line) => line.includes(' outcome='))
}

async function openEvents(): Promise<MemorySocket> {
  remote.startRemoteControl(hooks)
  await flush()
  const socket = hub.last()
  expect(socket.state).toBe('open')
  return socket
}

describe('the events socket', () => {
  it('connects at the events path with the version and the token, and never logs the token', async () => {
    const socket = await openEvents()
    expect(socket.url).toBe('wss://media.test:3000/events?v=0.7.6&auth=SECRET-TOKEN')
    expect(lines).toContain('[remote] events socket open')
    // Starting again while running keeps the one socket.
    remote.startRemoteControl(hooks)
    await flush()
    expect(hub.sockets).toHaveLength(1)
  })

  it('an unreachable server is retried after 1, 2, 4, 8, 16 and then 30 s for good, the token checked after each failure', async () => {
    hub.onCreate = (socket) => {
      openedAt.push(Date.now())
      queueMicrotask(() => socket.refuse())
    }
    const start = Date.now()
    remote.startRemoteControl(hooks)
    await flush()
    for (let step = 0; step < 8; step += 1) {
      await vi.advanceTimersToNextTimerAsync()
      await flush()
    }
    const waits = openedAt.slice(1).map((at, index) => at - openedAt[index])
    expect(openedAt[0]).toBe(start)
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000])
    expect(api.apiRequest).toHaveBeenCalledTimes(openedAt.length)
    expect(api.apiRequest).toHaveBeenCalledWith('GET', 'user', undefined, 'SECRET-TOKEN')
    expect(lines).toContain('[remote] could not reach wss://media.test:3000/events?v=0.7.6&auth=… (attempt 1); retrying.')
    expect(lines).toContain('[remote] could not reach wss://media.test:3000/events?v=0.7.6&auth=… (attempt 6); retrying.')
    expect(lines.some((line) => line.includes('SECRET-TOKEN'))).toBe(false)
    expect(hooks.onUnauthorized).not.toHaveBeenCalled()
  })

  it('an open socket resets the back-off: after two failures and an open, a close is retried after 1 s', async () => {
    let refusals = 2
    hub.onCreate = (socket) => {
      openedAt.push(Date.now())
      queueMicrotask(() => (refusals-- > 0 ? socket.refuse() : socket.open()))
    }
    remote.startRemoteControl(hooks)
    await flush()
    await vi.advanceTimersByTimeAsync(1000)
    await vi.advanceTimersByTimeAsync(2000)
    expect(hub.last().state).toBe('open')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(hub.sockets).toHaveLength(3)
    hub.last().drop()
    await flush()
    expect(lines).toContain('[remote] events socket closed; reconnecting.')
    await vi.advanceTimersByTimeAsync(999)
    expect(hub.sockets).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(1)
    await flush()
    expect(hub.sockets).toHaveLength(4)
    expect(hub.last().state).toBe('open')
  })

  it.each([
    { answer: 'status 401', reply: () => Promise.resolve({ status: 401 }), signedOut: true },
    { answer: 'status 403', reply: () => Promise.resolve({ status: 403 }), signedOut: true },
    { answer: 'status 500', reply: () => Promise.resolve({ status: 500 }), signedOut: false },
    { answer: 'status 426', reply: () => Promise.resolve({ status: 426 }), signedOut: false },
    { answer: 'a network failure', reply: () => Promise.reject(new Error('Connection refused')), signedOut: false },
  ])('the token check answered with $answer', async ({ reply, signedOut }) => {
    hub.onCreate = (socket) => {
      openedAt.push(Date.now())
      queueMicrotask(() => socket.refuse())
    }
    api.apiRequest.mockImplementation(reply)
    remote.startRemoteControl(hooks)
    await flush()
    await vi.advanceTimersByTimeAsync(1000)
    await flush()
    if (signedOut) {
      expect(hooks.onUnauthorized).toHaveBeenCalledTimes(1)
      expect(lines).toContain('[remote] token rejected by server, logging out')
      expect(hub.sockets).toHaveLength(1)
      await vi.advanceTimersByTimeAsync(120_000)
      expect(hub.sockets).toHaveLength(1)
    } else {
      expect(hooks.onUnauthorized).not.toHaveBeenCalled()
      expect(hub.sockets).toHaveLength(2)
    }
  })

  it('without a session token nothing is opened and nothing scheduled', async () => {
    stores.user.sessionHash = ''
    remote.startRemoteControl(hooks)
    await flush()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(hub.sockets).toHaveLength(0)
  })

  it('addresses that cannot be read are logged as the events socket and retried', async () => {
    stores.loadSfuConfig.mockRejectedValueOnce(new Error('store unreadable'))
    remote.startRemoteControl(hooks)
    await flush()
    expect(lines).toContain('[remote] could not reach the events socket (attempt 1); retrying.')
    await vi.advanceTimersByTimeAsync(1000)
    await flush()
    expect(hub.last().state).toBe('open')
  })

  it('signing out while an attempt is in flight closes the socket it opens and schedules nothing', async () => {
    hub.onCreate = (socket) => openedAt.push(Date.now())
    remote.startRemoteControl(hooks)
    await flush()
    remote.stopRemoteControl()
    const socket = hub.last()
    socket.open()
    await flush()
    expect(socket.state).toBe('closed')
    expect(socket.closedBy).toBe('client')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(hub.sockets).toHaveLength(1)
    expect(lines).not.toContain('[remote] events socket open')
  })

  it('signing out closes the open socket, and its close schedules nothing; a failed attempt after it says nothing', async () => {
    const socket = await openEvents()
    remote.stopRemoteControl()
    remote.stopRemoteControl()
    await flush()
    expect(socket.closedBy).toBe('client')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(hub.sockets).toHaveLength(1)
    expect(lines).not.toContain('[remote] events socket closed; reconnecting.')

    // An attempt refused after the stop neither logs nor checks the token.
    hub.onCreate = () => {}
    remote.startRemoteControl(hooks)
    await flush()
    remote.stopRemoteControl()
    hub.last().refuse()
    await flush()
    expect(api.apiRequest).not.toHaveBeenCalled()
    expect(lines.filter((line) => line.includes('could not reach'))).toEqual([])
  })

  it('answers any request but StartStream and StopStream as an unknown method', async () => {
    const socket = await openEvents()
    const answer = socket.server.request(Method.ViewerCount, new ViewerCountRequestT(1)).catch((error: unknown) => error)
    await flush()
    const error = await answer
    expect(error).toBeInstanceOf(FbRpcError)
    expect(error).toMatchObject({ code: 1002, message: 'Method not found' })
  })
})

describe('remote commands', () => {
  function handle(): { start: ReturnType<typeof vi.fn>; stop: ReturnType<typeof vi.fn> } {
    return { start: vi.fn(async () => undefined), stop: vi.fn(async () => undefined) }
  }

  it.each([
    { request: ['r-1', 'private', 'Claude'], command: { requestId: 'r-1', access: 'private', requestedBy: 'Claude' } },
    { request: ['r-2', 'Private', ''], command: { requestId: 'r-2', access: 'public', requestedBy: 'An AI assistant' } },
    { request: [null, null, null], command: { requestId: '', access: 'public', requestedBy: 'An AI assistant' } },
  ] as const)('StartStream $request reaches the mounted Start view as $command', async ({ request, command }) => {
    const view = handle()
    remote.setStartViewHandle(view)
    const socket = await openEvents()
    const answer = await socket.server.request(Method.StartStream, new StartStreamRequestT(...request))
    expect(answer).toBeUndefined()
    await flush()
    expect(view.start).toHaveBeenCalledWith(command)
    expect(lines).toContain(
      `[remote] StartStream received request_id=${command.requestId} access=${command.access} by=${command.requestedBy}`,
    )
  })

  it('with the setting off both commands are answered, logged ignored_setting_off, and the view is not asked', async () => {
    stores.settings.allowAssistantControl = false
    const view = handle()
    remote.setStartViewHandle(view)
    const socket = await openEvents()
    expect(await socket.server.request(Method.StartStream, new StartStreamRequestT('a', null, null))).toBeUndefined()
    expect(await socket.server.request(Method.StopStream, new StopStreamRequestT('', null))).toBeUndefined()
    await flush()
    expect(view.start).not.toHaveBeenCalled()
    expect(view.stop).not.toHaveBeenCalled()
    expect(outcomes()).toEqual([
      '[remote] StartStream request_id=a outcome=ignored_setting_off',
      '[remote] StopStream request_id=- outcome=ignored_setting_off',
    ])
  })

  it("a failing view operation is logged with the error's message, or the error itself", async () => {
    const view = {
      start: vi.fn(async () => Promise.reject(new Error('No H.264 encoder available'))),
      stop: vi.fn(async () => Promise.reject('socket gone')),
    }
    remote.setStartViewHandle(view)
    const socket = await openEvents()
    await socket.server.request(Method.StartStream, new StartStreamRequestT('s', null, null))
    await socket.server.request(Method.StopStream, new StopStreamRequestT('t', null))
    await flush()
    expect(outcomes()).toEqual([
      '[remote] StartStream request_id=s outcome=failed: No H.264 encoder available',
      '[remote] StopStream request_id=t outcome=failed: socket gone',
    ])
  })

  it('a start without a Start view waits for it: a newer one supersedes it, and a view that mounts takes the newer', async () => {
    const socket = await openEvents()
    await socket.server.request(Method.StartStream, new StartStreamRequestT('first', null, null))
    await vi.advanceTimersByTimeAsync(1000)
    await socket.server.request(Method.StartStream, new StartStreamRequestT('second', 'private', 'Claude'))
    await flush()
    expect(hooks.openStartView).toHaveBeenCalledTimes(2)
    expect(outcomes()).toEqual(['[remote] StartStream request_id=first outcome=failed: superseded'])

    // A stop while nothing is mounted is ignored and leaves the waiting start alone.
    await socket.server.request(Method.StopStream, new StopStreamRequestT('halt', null))
    await vi.advanceTimersByTimeAsync(4000)
    const view = handle()
    remote.setStartViewHandle(view)
    expect(view.start).toHaveBeenCalledWith({ requestId: 'second', access: 'private', requestedBy: 'Claude' })
    await vi.advanceTimersByTimeAsync(10_000)
    expect(outcomes()).toEqual([
      '[remote] StartStream request_id=first outcome=failed: superseded',
      '[remote] StopStream request_id=halt outcome=ignored_not_live',
    ])
  })

  it('a start that no Start view takes within 5 s gives up', async () => {
    const socket = await openEvents()
    hooks.openStartView.mockRejectedValueOnce(new Error('router gone'))
    await socket.server.request(Method.StartStream, new StartStreamRequestT('', null, null))
    await flush()
    expect(lines).toContain('[remote] could not open the start view: Error: router gone')
    await vi.advanceTimersByTimeAsync(4999)
    expect(outcomes()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(outcomes()).toEqual(['[remote] StartStream request_id=- outcome=failed: start view not ready'])
    const view = handle()
    remote.setStartViewHandle(view)
    expect(view.start).not.toHaveBeenCalled()
  })

  it('the pending start survives a reconnection and is dropped by signing out', async () => {
    const socket = await openEvents()
    await socket.server.request(Method.StartStream, new StartStreamRequestT('waiting', null, null))
    socket.drop()
    await vi.advanceTimersByTimeAsync(1000)
    await flush()
    expect(hub.sockets).toHaveLength(2)
    const view = handle()
    remote.setStartViewHandle(view)
    expect(view.start).toHaveBeenCalledTimes(1)

    remote.setStartViewHandle(null)
    await hub.last().server.request(Method.StartStream, new StartStreamRequestT('dropped', null, null))
    remote.stopRemoteControl()
    await vi.advanceTimersByTimeAsync(10_000)
    remote.setStartViewHandle(view)
    expect(view.start).toHaveBeenCalledTimes(1)
    expect(outcomes()).toEqual([])
  })
})

describe('desktop notifications', () => {
  it.each([
    { name: 'granted already', granted: true, answer: undefined, shown: true, asked: false },
    { name: 'asked and granted', granted: false, answer: 'granted', shown: true, asked: true },
    { name: 'asked and denied', granted: false, answer: 'denied', shown: false, asked: true },
    { name: 'asked and left open', granted: false, answer: 'default', shown: false, asked: true },
  ])('permission $name', async ({ granted, answer, shown, asked }) => {
    notification.isPermissionGranted.mockResolvedValue(granted)
    notification.requestPermission.mockResolvedValue(answer)
    notification.sendNotification.mockResolvedValue(undefined)
    await remote.notifyDesktop('An assistant started your stream')
    await remote.notifyDesktop('An assistant stopped your stream')
    expect(notification.sendNotification.mock.calls).toEqual(
      shown
        ? [[{ title: 'Kelvane', body: 'An assistant started your stream' }], [{ title: 'Kelvane', body: 'An assistant stopped your stream' }]]
        : [],
    )
    // The answer is kept for the page's lifetime: asked at most once.
    expect(notification.isPermissionGranted).toHaveBeenCalledTimes(1)
    expect(notification.requestPermission).toHaveBeenCalledTimes(asked ? 1 : 0)
  })

  it('a failure is logged and goes no further', async () => {
    notification.isPermissionGranted.mockRejectedValueOnce('no notification service').mockResolvedValue(true)
    notification.sendNotification.mockRejectedValueOnce(new Error('bus closed')).mockResolvedValue(undefined)
    await expect(remote.notifyDesktop('one')).resolves.toBeUndefined()
    await expect(remote.notifyDesktop('two')).resolves.toBeUndefined()
    await expect(remote.notifyDesktop('three')).resolves.toBeUndefined()
    expect(lines).toEqual(['[remote] notification failed: no notification service', '[remote] notification failed: Error: bus closed'])
    expect(notification.sendNotification).toHaveBeenLastCalledWith({ title: 'Kelvane', body: 'three' })
  })
})
