// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'

const native = vi.hoisted(() => ({
  invoke: vi.fn(),
  windowCalls: [] as string[],
  dialog: vi.fn(),
  api: vi.fn(),
  push: vi.fn(),
}))

vi.mock('../native/bridge', () => ({ invoke: native.invoke, listen: async () => () => {} }))
vi.mock('../native/event', () => ({ listen: async () => () => {} }))
vi.mock('../native/dialog', () => ({ open: native.dialog }))
vi.mock('../native/path', () => ({ join: async (...parts: string[]) => parts.join('/') }))
vi.mock('../native/store', () => ({
  Store: { load: async () => ({ get: async () => undefined, set: async () => {}, save: async () => {} }) },
}))
vi.mock('../native/window', () => ({
  LogicalSize: class {
    constructor(
      readonly width: number,
      readonly height: number,
    ) {}
  },
  getCurrentWindow: () => ({
    setSize: async (size: { width: number; height: number }) => void native.windowCalls.push(`size ${size.width}x${size.height}`),
    center: async () => void native.windowCalls.push('center'),
    onFocusChanged: async () => () => {},
  }),
}))
vi.mock('../api/client', () => ({ apiRequest: native.api, openExternal: vi.fn() }))
vi.mock('vue-router', () => ({ useRouter: () => ({ push: native.push }) }))

import Editor from './Editor.vue'
import { useSettingsStore } from '../stores/settings'

const recordings = [
  { path: '/rec/Match.final.mp4', name: 'Match.final.mp4', sizeBytes: 1.5e9, modifiedMs: 2, durationSecs: 125.7 },
  { path: '/rec/short.mp4', name: 'short.mp4', sizeBytes: 0, modifiedMs: 1, durationSecs: 0 },
]

let wrapper: VueWrapper | null = null

async function mountEditor(recordingPath: string): Promise<VueWrapper> {
  useSettingsStore().recordingPath = recordingPath
  wrapper = mount(Editor, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

function button(w: VueWrapper, text: string) {
  const found = w.findAll('button').find((candidate) => candidate.text().trim() === text)
  if (!found) throw new Error(`no button ${text}`)
  return found
}

function cells(element: Pick<VueWrapper, 'findAll'>, selector: string): string[] {
  return element.findAll(selector).map((cell) => cell.text())
}

async function playTo(w: VueWrapper, time: number): Promise<void> {
  const video = w.find('video').element as HTMLVideoElement
  Object.defineProperty(video, 'currentTime', { value: time, configurable: true, writable: true })
  await w.find('video').trigger('timeupdate')
}

beforeEach(() => {
  setActivePinia(createPinia())
  native.invoke.mockReset()
  native.dialog.mockReset()
  native.windowCalls.length = 0
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.restoreAllMocks()
})

describe('the Clip Studio page', () => {
  test('widens the window while shown and gives it back when left', async () => {
    const w = await mountEditor('')
    expect(native.windowCalls).toEqual(['size 1120x720', 'center'])
    w.unmount()
    wrapper = null
    await flushPromises()
    expect(native.windowCalls).toEqual(['size 1120x720', 'center', 'size 800x600', 'center'])
  })

  test('an empty save folder lists nothing without asking the shell', async () => {
    const w = await mountEditor('')
    expect(w.text()).toContain('No recordings in your save folder yet.')
    expect(native.invoke).not.toHaveBeenCalled()
    expect(w.text()).toContain('Select a recording or open a file to start cutting shorts.')
  })

  test('a folder that cannot be listed shows an empty list', async () => {
    native.invoke.mockRejectedValue('Failed to read /gone: No such file or directory')
    const w = await mountEditor('/gone')
    expect(native.invoke).toHaveBeenCalledWith('list_recordings', { dir: '/gone' })
    expect(w.text()).toContain('No recordings in your save folder yet.')
    expect(console.error).toHaveBeenCalledWith('[Editor] list_recordings failed:', 'Failed to read /gone: No such file or directory')
  })

  test('lists the recordings with length and size, and opens one through the asset protocol', async () => {
    native.invoke.mockResolvedValue(recordings)
    const w = await mountEditor('/rec')
    const rows = w.findAll('.recording')
    expect(rows.map((row) => cells(row, '.recording-name, .recording-meta'))).toEqual([
      ['Match.final.mp4', '2:05 · 1.5 GB'],
      ['short.mp4', '— · 1 MB'],
    ])
    await rows[0].trigger('click')
    expect(cells(w.find('.editor-title'), 'span')).toEqual(['Clip Studio', '· Match.final.mp4'])
    expect(w.find('video').attributes('src')).toBe(`asset://localhost/${encodeURIComponent('/rec/Match.final.mp4')}`)
    expect(w.findAll('.recording')[0].classes()).toContain('recording-open')
    expect(w.find('.stage-badge').text()).toBe('0:00.00 / 0:00.00')
  })

  test('leaving with a recording open takes the video its source and loads it empty, so its player is let go', async () => {
    native.invoke.mockResolvedValue(recordings)
    const w = await mountEditor('/rec')
    await w.findAll('.recording')[0].trigger('click')
    const video = w.find('video').element as HTMLVideoElement
    const load = vi.spyOn(video, 'load').mockImplementation(() => {})
    const pause = vi.spyOn(video, 'pause').mockImplementation(() => {})
    w.unmount()
    wrapper = null
    expect(pause).toHaveBeenCalled()
    expect(video.hasAttribute('src')).toBe(false)
    // Loaded after the source went, not before.
    expect(load).toHaveBeenCalledTimes(1)
  })

  test('the file dialog offers one Video filter and opens the chosen file', async () => {
    native.dialog.mockResolvedValue('/films/Trip.webm')
    const w = await mountEditor('')
    await button(w, 'Open a video file…').trigger('click')
    await flushPromises()
    expect(native.dialog).toHaveBeenCalledWith({
      multiple: false,
      directory: false,
      filters: [{ name: 'Video', extensions: ['mp4', 'mov', 'mkv', 'webm', 'm4v'] }],
    })
    expect(cells(w.find('.editor-title'), 'span')).toEqual(['Clip Studio', '· Trip.webm'])
  })

  test('marks clips with the buttons, shows their rows and the errors, and opens the post dialog', async () => {
    native.dialog.mockResolvedValue('/films/Best.mp4')
    native.api.mockResolvedValue({ status: 200, ok: true, json: async () => ({ providers: {} }) })
    const w = await mountEditor('')
    await button(w, 'Open a video file…').trigger('click')
    await flushPromises()
    expect(w.text()).toContain('Use Mark In / Mark Out to cut a clip, then drag the 9:16 band to frame it.')
    expect(button(w, 'Export & Post (0)').attributes('disabled')).toBeDefined()

    await button(w, 'Mark Out').trigger('click')
    expect(w.find('[role="alert"]').text()).toBe('Set a start point first (Mark In).')

    await playTo(w, 12)
    await button(w, 'Mark In').trigger('click')
    await playTo(w, 8.5)
    await button(w, 'Mark Out').trigger('click')
    await playTo(w, 20)
    await button(w, 'Mark In').trigger('click')
    await playTo(w, 65.257)
    await button(w, 'Mark Out').trigger('click')
    expect(w.find('[role="alert"]').exists()).toBe(false)
    expect(w.findAll('.clip-row').map((row) => cells(row, '.clip-number, .clip-times, .clip-length'))).toEqual([
      ['#1', '0:08.50 → 0:12.00', '3.5s'],
      ['#2', '0:20.00 → 1:05.25', '45.3s'],
    ])
    expect(w.findAll('.clip-row')[1].classes()).toContain('clip-row-selected')

    await button(w, 'Export & Post (2)').trigger('click')
    await flushPromises()
    const dialog = w.find('[role="dialog"]')
    expect(dialog.find('.post-heading').text()).toBe('Post 2 shorts')
    expect((dialog.find('input[name="title"]').element as HTMLInputElement).value).toBe('Best')
    expect(button(w, 'Post 2 clips').attributes('disabled')).toBeDefined()
    await w.find('.post-overlay').trigger('click')
    expect(w.find('[role="dialog"]').exists()).toBe(false)
  })
})
