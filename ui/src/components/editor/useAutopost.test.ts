import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick, ref } from 'vue'
import type { EditorClip } from './useClipEditor'

// The shell, the service and the store files, as the page sees them.
const native = vi.hoisted(() => ({
  invoke: vi.fn(),
  listeners: new Map<string, (event: { event: string; payload: unknown }) => void>(),
  focus: null as null | ((event: { payload: boolean }) => void),
  files: new Map<string, Map<string, unknown>>(),
  saves: [] as string[],
  api: vi.fn(),
  openExternal: vi.fn(async () => {}),
}))

vi.mock('../../native/bridge', () => ({
  invoke: native.invoke,
  listen: async (name: string, handler: (event: { event: string; payload: unknown }) => void) => {
    native.listeners.set(name, handler)
    return () => native.listeners.delete(name)
  },
}))
vi.mock('../../native/event', () => ({
  listen: async (name: string, handler: (event: { event: string; payload: unknown }) => void) => {
    native.listeners.set(name, handler)
    return () => native.listeners.delete(name)
  },
}))
vi.mock('../../native/path', () => ({ join: async (...parts: string[]) => parts.join('/') }))
vi.mock('../../native/window', () => ({
  getCurrentWindow: () => ({
    onFocusChanged: async (handler: (event: { payload: boolean }) => void) => {
      native.focus = handler
      return () => (native.focus = null)
    },
  }),
}))
vi.mock('../../native/store', () => ({
  Store: {
    load: async (path: string) => {
      const data = native.files.get(path) ?? new Map<string, unknown>()
      native.files.set(path, data)
      return {
        get: async (key: string) => (data.has(key) ? structuredClone(data.get(key)) : undefined),
        set: async (key: string, value: unknown) => void data.set(key, structuredClone(value)),
        save: async () => void native.saves.push(path),
      }
    },
  },
}))
vi.mock('../../api/client', () => ({ apiRequest: native.api, openExternal: native.openExternal }))

import { useAutopost } from './useAutopost'
import { useAutopostStore } from '../../stores/autopost'
import { useSettingsStore } from '../../stores/settings'
import { useUserStore } from '../../stores/user'

function reply(status: number, body: unknown) {
  return { status, ok: status >= 200 && status < 300, json: async () => structuredClone(body) }
}

interface Service {
  providers: Record<string, { connected: boolean; connect_url: string | null }>
  posts: Record<string, unknown[]>
  settings: unknown
}

function serve(service: Service) {
  native.api.mockImplementation(async (method: string, path: string) => {
    if (path === 'autopost/status') return reply(200, { providers: service.providers })
    if (path === 'autopost/settings') return reply(200, service.settings)
    const post = /^autopost\/posts\/(.+)$/.exec(path)
    if (post) return reply(200, service.posts[decodeURIComponent(post[1])].shift() ?? { state: 'processing' })
    throw new Error(`unexpected ${method} ${path}`)
  })
}

function deferred<T = unknown>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

async function setup(clipList: EditorClip[], fileName = 'Match.final.mp4') {
  const user = useUserStore()
  user.$patch({ name: 'Streamer', sessionHash: 'token-1', isLoggedIn: true })
  const settings = useSettingsStore()
  settings.recordingPath = '/home/me/Videos'
  const host = {
    clips: ref<EditorClip[]>(clipList),
    filePath: ref(`/home/me/Videos/${fileName}`),
    fileName: ref(fileName),
    error: ref(''),
  }
  const post = useAutopost(host)
  const stop = post.startListening()
  await nextTick()
  return { host, post, stop, settings }
}

const clipA: EditorClip = { id: 'clip_1', start: 2, end: 7.5, cropOffset: 0.25 }
const clipB: EditorClip = { id: 'clip_2', start: 10, end: 14, cropOffset: 0.8 }
const connectedYoutube = { youtube: { connected: true, connect_url: null }, tiktok: { connected: false, connect_url: 'https://service.test/connect/tiktok' }, instagram: { connected: false, connect_url: null } }

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers({ now: 1_765_880_000_000 })
  native.invoke.mockReset()
  native.api.mockReset()
  native.listeners.clear()
  native.files.clear()
  native.saves.length = 0
  native.focus = null
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('opening the post dialog', () => {
  test('without clips it says so and opens nothing', async () => {
    serve({ providers: connectedYoutube, posts: {}, settings: {} })
    const { host, post } = await setup([])
    await post.openDialog()
    expect(host.error.value).toBe('Add at least one clip first.')
    expect(post.dialogOpen.value).toBe(false)
    expect(native.api).not.toHaveBeenCalled()
  })

  test('fills the form from the last post, the title from the file name, and keeps a typed title', async () => {
    native.files.set('autopost.json', new Map<string, unknown>([['lastPrivacy', 'unlisted'], ['lastServices', []], ['lastDescription', 'gg']]))
    serve({ providers: connectedYoutube, posts: {}, settings: { default_services: ['tiktok', 'youtube'] } })
    const { host, post } = await setup([clipA])
    await post.openDialog()
    expect(post.dialogOpen.value).toBe(true)
    // An empty list of last services takes the defaults (here the built-in ones: the service's arrive later).
    expect({ ...post.form }).toEqual({ title: 'Match.final', description: 'gg', tags: '', privacy: 'unlisted', services: ['youtube'] })
    await vi.runAllTimersAsync()
    expect(post.connection.value?.providers.youtube?.connected).toBe(true)
    expect(useAutopostStore().defaultServices).toEqual(['tiktok', 'youtube'])

    post.closeDialog()
    post.form.title = 'Best'
    host.fileName.value = 'Other.mkv'
    await post.openDialog()
    expect(post.form.title).toBe('Best')
    expect(post.form.services).toEqual(['tiktok', 'youtube'])
  })

  test('a file named only .mp4 gives an empty title', async () => {
    serve({ providers: connectedYoutube, posts: {}, settings: {} })
    const { post } = await setup([clipA], '.mp4')
    await post.openDialog()
    expect(post.form.title).toBe('')
    expect(post.canPost()).toBe(false)
  })

  test('a service connected on the website counts when the window gets the focus back', async () => {
    const providers = { youtube: { connected: false, connect_url: 'https://service.test/connect/youtube' } }
    serve({ providers, posts: {}, settings: {} })
    const { post } = await setup([clipA])
    await post.openDialog()
    await vi.runAllTimersAsync()
    expect(post.canPost()).toBe(false)
    providers.youtube.connected = true
    native.focus!({ payload: false })
    await vi.runAllTimersAsync()
    expect(post.canPost()).toBe(false)
    native.focus!({ payload: true })
    await vi.runAllTimersAsync()
    expect(post.canPost()).toBe(true)
  })
})

describe('the post loop', () => {
  test('posts every clip in turn, a failed first export still posting the second as "Best (2)"', async () => {
    serve({
      providers: connectedYoutube,
      posts: { p2: [{ state: 'processing' }, { state: 'done', targets: [{ error: 'skipped' }, { remote_url: 'https://youtube.test/s/2' }] }] },
      settings: {},
    })
    native.invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
      if (command === 'export_clip') {
        if (args.clipId === 'clip_1') throw 'Failed to open input: no such file'
        return null
      }
      if (command === 'autopost_submit') return { status: 202, body: { post_id: 'p2' } }
      throw new Error(command)
    })
    const { post, settings, host } = await setup([clipA, clipB])
    settings.hideWatermark = true
    host.error.value = 'Clip is too short.'
    await post.openDialog()
    await vi.runAllTimersAsync()
    Object.assign(post.form, { title: 'Best', tags: ' speed, ,run ,', description: '' })
    const done = post.post()
    await vi.runAllTimersAsync()
    await done

    expect(host.error.value).toBe('')
    const exports = native.invoke.mock.calls.filter(([command]) => command === 'export_clip').map(([, args]) => args)
    expect(exports).toEqual([
      expect.objectContaining({ clipId: 'clip_1', output: '/home/me/Videos/clips/Match.final_clip1_1765880000000.mp4' }),
      {
        clipId: 'clip_2',
        input: '/home/me/Videos/Match.final.mp4',
        output: expect.stringMatching(/^\/home\/me\/Videos\/clips\/Match\.final_clip2_\d+\.mp4$/),
        startSecs: 10,
        endSecs: 14,
        cropOffset: 0.8,
        watermark: false,
      },
    ])
    const submits = native.invoke.mock.calls.filter(([command]) => command === 'autopost_submit').map(([, args]) => args)
    expect(submits).toEqual([
      {
        token: 'token-1',
        filePath: exports[1].output,
        title: 'Best (2)',
        description: null,
        tags: ['speed', 'run'],
        privacy: 'private',
        services: ['youtube'],
        publishAt: null,
      },
    ])
    expect(post.statuses.get('clip_1')).toMatchObject({ phase: 'failed', message: 'Failed to open input: no such file' })
    expect(post.statuses.get('clip_2')).toEqual({ phase: 'done', percent: 1, message: 'Published', url: 'https://youtube.test/s/2' })
    expect(post.posting.value).toBe(false)
    expect(native.saves).toEqual(['autopost.json'])
    expect(Object.fromEntries(native.files.get('autopost.json')!)).toEqual({ lastPrivacy: 'private', lastServices: ['youtube'], lastDescription: '' })
  })

  test('the statuses step through exporting with progress by clip id, uploading and processing', async () => {
    serve({ providers: connectedYoutube, posts: { p1: [{ state: 'failed', targets: [{ error: 'Video too long' }] }] }, settings: {} })
    const exporting = deferred()
    const uploading = deferred<{ status: number; body: unknown }>()
    native.invoke.mockImplementation((command: string) => (command === 'export_clip' ? exporting.promise : uploading.promise))
    const { post } = await setup([clipA])
    await post.openDialog()
    await vi.runAllTimersAsync()
    post.form.title = 'Solo'
    const done = post.post()
    await vi.advanceTimersByTimeAsync(0)
    const progress = native.listeners.get('clip-export-progress')!
    expect(post.statuses.get('clip_1')).toEqual({ phase: 'exporting', percent: 0, message: 'Exporting…' })
    progress({ event: 'clip-export-progress', payload: { clipId: 'clip_1', percent: 0.42 } })
    progress({ event: 'clip-export-progress', payload: { clipId: 'clip_other', percent: 0.9 } })
    expect(post.statuses.get('clip_1')?.percent).toBe(0.42)
    expect(post.canPost()).toBe(false)

    exporting.resolve(null)
    await vi.advanceTimersByTimeAsync(0)
    expect(post.statuses.get('clip_1')).toEqual({ phase: 'uploading', percent: 1, message: 'Uploading…' })
    // A late progress event of the finished export changes nothing.
    progress({ event: 'clip-export-progress', payload: { clipId: 'clip_1', percent: 0.99 } })
    expect(post.statuses.get('clip_1')?.percent).toBe(1)
    const submitted = native.invoke.mock.calls.find(([command]) => command === 'autopost_submit')![1]
    expect(submitted.title).toBe('Solo')

    uploading.resolve({ status: 202, body: { post_id: 'p1' } })
    await vi.advanceTimersByTimeAsync(0)
    expect(post.statuses.get('clip_1')).toMatchObject({ phase: 'processing', message: 'Processing on server…' })
    await vi.advanceTimersByTimeAsync(2500)
    await done
    expect(post.statuses.get('clip_1')).toMatchObject({ phase: 'failed', message: 'Video too long' })
  })

  test.each([
    { name: 'a 409', answer: { status: 409, body: { missing: [{ provider: 'tiktok' }, { provider: 'instagram' }] } }, message: 'Not connected: tiktok, instagram' },
    { name: 'a 500 without a message', answer: { status: 500, body: { raw: '' } }, message: 'Upload rejected (500)' },
    { name: 'a 202 without a post id', answer: { status: 202, body: {} }, message: 'Upload rejected (202)' },
  ])('$name fails the clip with its text and asks for no post', async ({ answer, message }) => {
    serve({ providers: connectedYoutube, posts: {}, settings: {} })
    native.invoke.mockImplementation(async (command: string) => (command === 'export_clip' ? null : answer))
    const { post } = await setup([clipA])
    await post.openDialog()
    await vi.runAllTimersAsync()
    await post.post()
    expect(post.statuses.get('clip_1')).toMatchObject({ phase: 'failed', message })
    expect(native.api.mock.calls.some(([, path]) => String(path).startsWith('autopost/posts/'))).toBe(false)
  })

  test('an edit during a post neither changes nor loses what is being posted', async () => {
    serve({ providers: connectedYoutube, posts: { p: [{ state: 'done', targets: [] }], q: [{ state: 'done', targets: [] }] }, settings: {} })
    const firstExport = deferred()
    let submits = 0
    native.invoke.mockImplementation(async (command: string) => {
      if (command === 'export_clip') return native.invoke.mock.calls.filter(([c]) => c === 'export_clip').length === 1 ? firstExport.promise : null
      return { status: 202, body: { post_id: submits++ === 0 ? 'p' : 'q' } }
    })
    const { post, host } = await setup([{ ...clipA }, { ...clipB }])
    await post.openDialog()
    await vi.runAllTimersAsync()
    post.form.title = 'Best'
    post.form.tags = 'one'
    const done = post.post()
    await vi.advanceTimersByTimeAsync(0)

    // The user goes on editing while the first clip exports.
    host.clips.value[1].cropOffset = 0.1
    host.clips.value[1].end = 20
    host.clips.value.splice(0, 1)
    host.filePath.value = '/elsewhere/Other.mkv'
    host.fileName.value = 'Other.mkv'
    post.form.title = 'Changed'
    post.form.tags = 'two'
    post.form.services = []

    firstExport.resolve(null)
    await vi.runAllTimersAsync()
    await done
    const exports = native.invoke.mock.calls.filter(([command]) => command === 'export_clip').map(([, args]) => args)
    expect(exports.map((args) => [args.clipId, args.input, args.startSecs, args.endSecs, args.cropOffset])).toEqual([
      ['clip_1', '/home/me/Videos/Match.final.mp4', 2, 7.5, 0.25],
      ['clip_2', '/home/me/Videos/Match.final.mp4', 10, 14, 0.8],
    ])
    expect(exports[1].output).toMatch(/clips\/Match\.final_clip2_/)
    const submitted = native.invoke.mock.calls.filter(([command]) => command === 'autopost_submit').map(([, args]) => args)
    expect(submitted.map((args) => [args.title, args.tags, args.services])).toEqual([
      ['Best (1)', ['one'], ['youtube']],
      ['Best (2)', ['one'], ['youtube']],
    ])
    expect(post.statuses.get('clip_2')).toMatchObject({ phase: 'done', message: 'Published' })
  })

  test('"Post" does nothing while a post runs', async () => {
    serve({ providers: connectedYoutube, posts: {}, settings: {} })
    const exporting = deferred()
    native.invoke.mockImplementation(async (command: string) => (command === 'export_clip' ? exporting.promise : { status: 500, body: {} }))
    const { post } = await setup([clipA])
    await post.openDialog()
    await vi.runAllTimersAsync()
    const first = post.post()
    await vi.advanceTimersByTimeAsync(0)
    await post.post()
    expect(native.invoke.mock.calls.filter(([command]) => command === 'export_clip')).toHaveLength(1)
    exporting.resolve(null)
    await vi.runAllTimersAsync()
    await first
  })

  test('listeners stopped before they were set up are removed as they arrive', async () => {
    const host = { clips: ref<EditorClip[]>([]), filePath: ref(''), fileName: ref(''), error: ref('') }
    const stop = useAutopost(host).startListening()
    stop()
    await vi.advanceTimersByTimeAsync(0)
    expect(native.listeners.size).toBe(0)
    expect(native.focus).toBeNull()
  })
})
