// @vitest-environment happy-dom
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import type { StreamSessionEvents, StreamStatus } from '../session/types'

const answers: Record<string, unknown> = {}
vi.mock('../native/bridge', () => ({
  invoke: async (cmd: string) => answers[cmd],
  listen: async () => () => {},
}))
vi.mock('../remote/remoteControl', () => ({ setStartViewHandle: () => {}, logRemoteOutcome: () => {}, notifyDesktop: async () => {} }))
vi.mock('../api/client', () => ({
  apiRequest: async () => ({ status: 200, ok: true, json: async () => ({ messages: [], live: true }) }),
  getAppVersion: async () => '0.7.6',
  openExternal: async () => {},
}))
vi.mock('../native/app', () => ({
  getServiceSettings: async () => ({ serviceHost: 'kelvane.test', sfuWsUrl: '', sfuHttpUrl: '', sfuHostLabel: 'sfu.kelvane.test' }),
}))
vi.mock('../components/useMicLevel', () => ({ useMicLevel: () => ({ level: ref(0), dbfs: ref(-Infinity) }) }))
vi.mock('../components/live/useSimulatedLevel', () => ({ useSimulatedLevel: () => ref(0.3) }))

let handlers: Partial<StreamSessionEvents> = {}
let startGate: Promise<void> = Promise.resolve()
let status: StreamStatus = { systemAudio: 'process', mic: 'on', notice: null }
vi.mock('../session/useStreamSession', () => ({
  useStreamSession: () => ({
    isConnected: ref(false),
    viewerCount: ref(0),
    init: async () => {},
    startSharing: async () => {
      await startGate
      handlers.producerCreated?.('producer-7', 'label')
      return status
    },
    switchSource: async () => {},
    destroy: async () => {},
    on: (event: keyof StreamSessionEvents, callback: never) => (handlers[event] = callback),
  }),
}))
// The window calls of the widening answer as a plain 800 x 600 window without a monitor.
vi.mock('../native/window', async (original) => ({
  ...(await original<typeof import('../native/window')>()),
  getCurrentWindow: () => ({
    isMaximized: async () => false,
    scaleFactor: async () => 1,
    innerSize: async () => ({ width: 800, height: 600 }),
    outerSize: async () => ({ width: 800, height: 600 }),
    outerPosition: async () => ({ x: 0, y: 0 }),
    currentMonitor: async () => null,
    center: async () => {},
    setSize: async () => {},
  }),
}))

const { default: Start } = await import('./Start.vue')

let wrapper: VueWrapper | null = null

beforeEach(() => {
  setActivePinia(createPinia())
  Object.assign(answers, {
    list_monitors: [{ name: 'M', x: 0, y: 0, width: 1920, height: 1080, thumbnail: '' }],
    list_windows: [],
    list_audio_inputs: [],
    get_preview_frame: '',
  })
  handlers = {}
  startGate = Promise.resolve()
  status = { systemAudio: 'process', mic: 'on', notice: null }
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.restoreAllMocks()
})

async function shown() {
  wrapper = mount(Start)
  await flushPromises()
  return wrapper
}

const startButton = (w: VueWrapper) => w.findAll('button').find((b) => b.text().includes('Start streaming'))!

describe('the Start view', () => {
  it('shows the connecting screen with the media host, then the live row with chat and viewer link', async () => {
    let release!: () => void
    startGate = new Promise<void>((r) => (release = r))
    const w = await shown()
    await startButton(w).trigger('click')
    await flushPromises()
    expect(w.text()).toContain('Connecting to SFU')
    expect(w.text()).toContain('sfu.kelvane.test · negotiating media…')
    release()
    await flushPromises()
    expect(w.text()).toContain('Stop stream')
    expect(w.find('[aria-label="Chat message"]').exists()).toBe(true)
    const link = w.findAll('a').find((a) => a.text() === 'Open viewer ↗')!
    expect(link.attributes('href')).toBe('https://kelvane.test?streamId=producer-7')
    await w.findAll('button').find((b) => b.text().includes('Stop stream'))!.trigger('click')
    await flushPromises()
    expect(w.text()).toContain('Start streaming')
  })

  it('shows the error banner over the notice, and the notice with its Dismiss button', async () => {
    status = { systemAudio: 'silence', mic: 'on', notice: 'Game audio unavailable' }
    const w = await shown()
    await startButton(w).trigger('click')
    await flushPromises()
    expect(w.find('[role="status"]').text()).toContain('Game audio unavailable')
    await w.find('[aria-label="Dismiss"]').trigger('click')
    expect(w.text()).not.toContain('Game audio unavailable')

    handlers.streamEnded!('ended')
    await flushPromises()
    expect(w.text()).toContain('The stream was ended by the server.')
    expect(w.find('[role="alert"]').exists()).toBe(false)
  })
})
