// @vitest-environment happy-dom
// The idle home screen: what each control raises and how the host's values are shown.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick, ref } from 'vue'
import type { AudioInputDevice, SourceEntry } from '../sourceTypes'
import { decibelText } from './idleHome'

// The level meter's measuring is replaced by values the test sets; what the screen asks it to measure is kept.
const meter = vi.hoisted(() => ({ inputs: [] as { enabled: () => boolean; name: () => string | null | undefined }[] }))
const level = ref(0)
const dbfs = ref(-Infinity)
vi.mock('../useMicLevel', () => ({
  useMicLevel: (enabled: () => boolean, name: () => string | null | undefined) => {
    meter.inputs.push({ enabled, name })
    return { level, dbfs }
  },
}))

const { default: IdleHome } = await import('./IdleHome.vue')

const monitor: SourceEntry = { id: -1, pid: 0, title: 'Entire Screen', processName: '1920×1080', kind: 'desktop', monitorIndex: 0 }
const windowEntry = (id: number, title: string, processName: string, kind: SourceEntry['kind'] = 'game'): SourceEntry => ({
  id,
  pid: id + 1000,
  title,
  processName,
  kind,
  thumbnail: `thumb${id}`,
})
const sources = [monitor, windowEntry(11, 'Firefox', 'firefox', 'browser'), windowEntry(12, 'Game', 'game.exe')]
const mics: AudioInputDevice[] = [
  { id: 'mic-a', name: 'Headset', isDefault: false },
  { id: 'mic-b', name: 'Webcam mic', isDefault: true },
  { id: 'mic-c', name: 'Headset', isDefault: false },
]

let wrapper: VueWrapper
beforeEach(() => {
  meter.inputs.length = 0
  level.value = 0
  dbfs.value = -Infinity
})
afterEach(() => wrapper?.unmount())

function render(props: Record<string, unknown> = {}) {
  wrapper = mount(IdleHome, {
    props: { sources, selectedId: 11, micOn: true, micDevice: 'mic-b', availableMics: mics, ...props },
    attachTo: document.body,
  })
  return wrapper
}

const rowOf = (label: string) => wrapper.findAll('.setup-row').find((row) => row.find('.setup-label').text() === label)!
const buttonWithText = (text: string) => wrapper.findAll('button').find((button) => button.text() === text)!

async function choose(label: string, option: string) {
  await rowOf(label).find('.device-trigger').trigger('click')
  const item = rowOf(label)
    .findAll('[role="menuitemradio"]')
    .find((entry) => entry.text() === option)!
  await item.trigger('click')
}

describe('idle home events', () => {
  test.each([
    { name: 'start', act: () => buttonWithText('Start streaming').trigger('click'), event: 'start', payload: [] },
    { name: 'change source badge', act: () => buttonWithText('Change source').trigger('click'), event: 'openPicker', payload: [] },
    { name: 'other window tile', act: () => buttonWithText('Other window…').trigger('click'), event: 'openPicker', payload: [] },
    { name: 'quick card', act: () => wrapper.findAll('.source-card')[2].trigger('click'), event: 'select', payload: [12] },
    { name: 'microphone switch', act: () => rowOf('Microphone').find('[role="switch"]').trigger('click'), event: 'toggleMic', payload: [] },
    { name: 'logout', act: () => buttonWithText('Logout').trigger('click'), event: 'logout', payload: [] },
    { name: 'settings link', act: () => buttonWithText('Settings').trigger('click'), event: 'openSettings', payload: [] },
    { name: 'edit clips link', act: () => buttonWithText('Edit clips').trigger('click'), event: 'openEditor', payload: [] },
    { name: 'recordings link', act: () => buttonWithText('Recordings').trigger('click'), event: 'openRecordings', payload: [] },
    { name: 'update link', act: () => buttonWithText('Check for updates').trigger('click'), event: 'checkUpdate', payload: [] },
    { name: 'private', act: () => choose('Who can watch', 'Private (link only)'), event: 'pickVisibility', payload: ['private'] },
    { name: 'public', act: () => choose('Who can watch', 'Public'), event: 'pickVisibility', payload: ['public'] },
    { name: 'quality', act: () => choose('Quality', '1080p60'), event: 'pickQuality', payload: ['1080p60'] },
    // Two devices share the name "Headset": the first one listed stands for it.
    { name: 'microphone by name', act: () => choose('Microphone', 'Headset'), event: 'pickMic', payload: ['mic-a'] },
  ])('$name raises $event', async ({ act, event, payload }) => {
    render()
    await act()
    const emitted = wrapper.emitted()
    expect(emitted[event]).toEqual([payload])
    const others = Object.keys(emitted).filter((name) => name !== event && !['click', 'pointerdown'].includes(name))
    expect(others).toEqual([])
  })
})

describe('idle home shows the host values', () => {
  test('the selected source in the preview, four quick cards and the marked one', () => {
    const many = [...sources, windowEntry(13, 'Code', 'code'), windowEntry(14, 'Four', 'four'), windowEntry(15, 'Five', 'five'), windowEntry(16, 'Six', 'six')]
    render({ sources: many, selectedId: 12 })
    expect(wrapper.find('.idle-preview-title').text()).toBe('Game')
    expect(wrapper.find('.idle-preview .screen-label').text()).toBe('game.exe')
    // The preview shows the kind's painting, not the thumbnail.
    expect(wrapper.find('.idle-preview .screen-placeholder').attributes('data-kind')).toBe('game')
    expect(wrapper.find('.idle-preview .screen-picture').exists()).toBe(false)
    const cards = wrapper.findAll('.source-card')
    expect(cards.map((card) => card.find('.source-title').text())).toEqual(['Entire Screen', 'Firefox', 'Game', 'Code'])
    expect(cards.map((card) => card.classes().includes('selected'))).toEqual([false, false, true, false])
    expect(cards[1].find('.screen-picture').exists()).toBe(true)
    expect(cards[1].find('.source-process').text()).toBe('firefox')
  })

  test('a selection that matches no entry shows the first entry and marks no card', () => {
    render({ selectedId: 999 })
    expect(wrapper.find('.idle-preview-title').text()).toBe('Entire Screen')
    expect(wrapper.find('.idle-preview .screen-placeholder').attributes('data-kind')).toBe('desktop')
    expect(wrapper.findAll('.source-card.selected')).toHaveLength(0)
  })

  test('no sources: desktop painting without a title and only the other-window tile', () => {
    render({ sources: [], selectedId: 0 })
    expect(wrapper.find('.idle-preview .screen-placeholder').attributes('data-kind')).toBe('desktop')
    expect(wrapper.find('.idle-preview-title').exists()).toBe(false)
    expect(wrapper.find('.idle-preview .screen-label').exists()).toBe(false)
    expect(wrapper.findAll('.source-card')).toHaveLength(0)
    expect(wrapper.find('.idle-other').text()).toBe('Other window…')
  })

  test('header: wordmark, version and the unmeasured server figure', () => {
    render({ appVersion: 'v0.7.6' })
    expect(wrapper.find('.idle-wordmark').text()).toBe('Kelvane')
    expect(wrapper.find('.idle-version').text()).toBe('v0.7.6')
    expect(wrapper.find('.idle-server').findAll('span').slice(-2).map((part) => part.text())).toEqual(['Server ready', '· 28ms'])
    expect(wrapper.find('.idle-server .status-dot-ring').exists()).toBe(false)
  })

  test.each([
    { name: 'nothing', props: {}, text: '' },
    { name: 'last session', props: { lastSession: { duration: '2m', peakViewers: 5 } }, text: 'Last: 2m · 5 peak' },
    { name: 'update status', props: { updateStatus: 'Downloading…' }, text: 'Downloading…' },
    {
      name: 'both',
      props: { lastSession: { duration: '45s', peakViewers: 0 }, updateStatus: 'Up to date' },
      text: 'Last: 45s · 0 peak | Up to date',
    },
  ])('footer with $name', ({ props, text }) => {
    render(props)
    const parts = wrapper.find('.idle-footer-left').findAll('span').map((part) => part.text())
    expect(parts.join(' | ')).toBe(text)
  })

  test.each([
    { visibility: 'public', shown: 'Public' },
    { visibility: 'private', shown: 'Private (link only)' },
  ])('visibility $visibility shows $shown', ({ visibility, shown }) => {
    render({ visibility, quality: '1080p60' })
    expect(rowOf('Who can watch').find('.device-value').text()).toBe(shown)
    expect(rowOf('Quality').find('.device-value').text()).toBe('1080p60')
  })

  test('the webcam row is a feature not there yet', () => {
    render()
    const cam = wrapper.find('.idle-unavailable')
    expect(cam.find('.setup-label').text()).toBe('Webcam')
    expect(cam.text()).toContain('Coming soon')
    expect(cam.text()).toContain('CAM OFF')
    expect(cam.find('[role="switch"]').exists()).toBe(false)
    expect(rowOf('System audio').text()).toContain('Capture game')
    expect(rowOf('System audio').find('[role="switch"]').exists()).toBe(false)
  })
})

describe('idle home microphone', () => {
  test.each([
    { name: 'chosen device', micDevice: 'mic-b', micOn: true, availableMics: mics, shown: 'Webcam mic', measured: 'Webcam mic', disabled: false },
    { name: 'unmatched device shows the first, measures the default', micDevice: 'gone', micOn: true, availableMics: mics, shown: 'Headset', measured: null, disabled: false },
    { name: 'no microphones', micDevice: '', micOn: true, availableMics: [], shown: '', measured: null, disabled: true },
    { name: 'microphone off', micDevice: 'mic-b', micOn: false, availableMics: mics, shown: 'Webcam mic', measured: 'Webcam mic', disabled: true },
  ])('$name', ({ micDevice, micOn, availableMics, shown, measured, disabled }) => {
    render({ micDevice, micOn, availableMics })
    const select = rowOf('Microphone').find('.device-trigger')
    expect(rowOf('Microphone').find('.device-value').text()).toBe(shown)
    expect(select.attributes('disabled') !== undefined).toBe(disabled)
    expect(meter.inputs).toHaveLength(1)
    expect(meter.inputs[0].enabled()).toBe(micOn)
    expect(meter.inputs[0].name()).toBe(measured)
  })

  test('the meter and the decibel text follow the switch and the level', async () => {
    render()
    const lit = () => Number(rowOf('Microphone').find('.meter-bars').attributes('data-lit'))
    expect(rowOf('Microphone').find('.meter-bars').attributes('data-bars')).toBe('14')
    expect(rowOf('Microphone').find('.idle-db').text()).toBe('-∞dB')
    level.value = 0.5
    dbfs.value = -30
    await nextTick()
    expect(lit()).toBe(7)
    expect(rowOf('Microphone').find('.idle-db').text()).toBe('-30dB')
    await wrapper.setProps({ micOn: false })
    expect(lit()).toBe(0)
    expect(rowOf('Microphone').find('.idle-db').text()).toBe('—')
  })

  test('a level change redraws the meter and leaves the rest of the screen alone', async () => {
    const rendered: string[] = []
    wrapper = mount(IdleHome, {
      props: { sources, selectedId: 11, micOn: true, micDevice: 'mic-b', availableMics: mics },
      global: { mixins: [{ updated(this: { $options: { __name?: string } }) { rendered.push(this.$options.__name ?? '?') } }] },
    })
    for (const [value, decibels] of [[0.25, -45], [0.75, -15], [1, 0]]) {
      level.value = value
      dbfs.value = decibels
      await nextTick()
    }
    expect(rowOf('Microphone').find('.meter-bars').attributes('data-lit')).toBe('14')
    expect(rowOf('Microphone').find('.idle-db').text()).toBe('0dB')
    expect(new Set(rendered)).toEqual(new Set(['IdleMicMeter', 'MeterBars']))
  })

  test.each([
    { micOn: false, dbfs: -12, text: '—' },
    { micOn: true, dbfs: -Infinity, text: '-∞dB' },
    { micOn: true, dbfs: -23.4, text: '-23dB' },
    { micOn: true, dbfs: -75, text: '-60dB' },
    { micOn: true, dbfs: 3, text: '0dB' },
    { micOn: true, dbfs: -0.2, text: '0dB' },
  ])('decibels $dbfs with the microphone on: $micOn', ({ micOn, dbfs: value, text }) => {
    expect(decibelText(micOn, value)).toBe(text)
  })
})
