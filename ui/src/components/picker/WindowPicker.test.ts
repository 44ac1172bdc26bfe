// @vitest-environment happy-dom
// The window picker: its cards from the native lists, its failures, its choices and its openings.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { MonitorSource, WindowSource } from '../sourceTypes'

// The native lists answer what each test sets, or stay pending until it releases them.
const native = vi.hoisted(() => ({
  answers: {} as Record<string, () => Promise<unknown>>,
  calls: [] as string[],
}))
vi.mock('../../native/bridge', () => ({
  invoke: (cmd: string) => {
    native.calls.push(cmd)
    return native.answers[cmd]()
  },
}))

const { default: WindowPicker } = await import('./WindowPicker.vue')
const { rejectionText } = await import('./windowPicker')

const monitor = (n: number, width = 1920, height = 1080): MonitorSource => ({
  name: `Monitor ${n}`,
  x: (n - 1) * width,
  y: 0,
  width,
  height,
  thumbnail: '',
})
const win = (id: number, title: string, process_name: string, thumbnail = ''): WindowSource => ({ id, pid: id + 100, title, process_name, thumbnail })

function answer(cmd: string, value: unknown, fails = false): void {
  native.answers[cmd] = () => (fails ? Promise.reject(value) : Promise.resolve(value))
}

let wrapper: VueWrapper
beforeEach(() => {
  native.calls.length = 0
  answer('list_monitors', [monitor(1)])
  answer('list_windows', [])
})
afterEach(() => wrapper?.unmount())

async function open() {
  wrapper = mount(WindowPicker, { props: { modelValue: true }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const cards = () => wrapper.findAll('.picker-card')
const names = () => cards().map((card) => card.find('.picker-name').text())
const details = () => cards().map((card) => card.find('.picker-detail').text())

describe('window picker cards', () => {
  test('one monitor and no windows: one card named Entire Screen', async () => {
    await open()
    expect(names()).toEqual(['Entire Screen'])
    expect(details()).toEqual(['1920×1080'])
    expect(cards()[0].find('.picker-tile').findAll('span').map((part) => part.text())).toEqual(['🖥', 'Entire Screen'])
  })

  test('monitors first with their own names, then windows in list order', async () => {
    answer('list_monitors', [monitor(1), monitor(2, 2560, 1440)])
    answer('list_windows', [win(77, 'A very long document title — Editor', 'editor', 'SkFQRUc='), win(5, 'Game', 'game.exe')])
    await open()
    expect(native.calls.sort()).toEqual(['list_monitors', 'list_windows'])
    expect(names()).toEqual(['Monitor 1', 'Monitor 2', 'A very long document title — Editor', 'Game'])
    expect(details()).toEqual(['1920×1080', '2560×1440', 'editor', 'game.exe'])
    expect(cards().map((card) => card.attributes('data-card'))).toEqual(['mon-0', 'mon-1', 'win-77', 'win-5'])
    expect(cards()[2].find('img').attributes('src')).toBe('data:image/jpeg;base64,SkFQRUc=')
    expect(cards()[2].find('.picker-name').attributes('title')).toBe('A very long document title — Editor')
    expect(cards()[3].find('img').exists()).toBe(false)
    expect(cards()[3].find('.picker-tile').text()).toBe('No preview')
  })

  test('a monitor with a thumbnail shows the picture', async () => {
    answer('list_monitors', [{ ...monitor(1), thumbnail: 'TU9O' }])
    await open()
    expect(cards()[0].find('img').attributes('src')).toBe('data:image/jpeg;base64,TU9O')
  })

  test('a failed monitor listing shows the windows only, without an error', async () => {
    answer('list_monitors', 'no monitors', true)
    answer('list_windows', [win(9, 'Browser', 'firefox')])
    await open()
    expect(names()).toEqual(['Browser'])
    expect(wrapper.find('.picker-error').exists()).toBe(false)
  })

  test.each([
    { name: 'plain-text rejection', reason: 'EnumWindows failed: Access is denied. (0x80070005)', text: 'EnumWindows failed: Access is denied. (0x80070005)' },
    { name: 'error object', reason: new Error('Task join error: panic'), text: 'Task join error: panic' },
    { name: 'object with a message', reason: { message: 'refused' }, text: 'refused' },
    { name: 'object without a message', reason: 42, text: '42' },
  ])('a failed window listing shows its text: $name', async ({ reason, text }) => {
    answer('list_windows', reason, true)
    await open()
    expect(wrapper.find('.picker-error').text()).toBe(text)
    expect(cards()).toHaveLength(0)
    expect(rejectionText(reason)).toBe(text)
  })
})

describe('window picker choices', () => {
  test.each([
    { name: 'the second monitor', card: 1, choice: { windowHandle: 0, processPid: 0, monitorIndex: 1 } },
    { name: 'a window', card: 2, choice: { windowHandle: 77, processPid: 177 } },
  ])('choosing $name', async ({ card, choice }) => {
    answer('list_monitors', [monitor(1), monitor(2)])
    answer('list_windows', [win(77, 'Doc', 'editor')])
    await open()
    await cards()[card].trigger('mouseenter')
    expect(cards()[card].classes()).toContain('hovered')
    await cards()[card].find('.picker-select').trigger('click')
    expect(wrapper.emitted('selected')).toEqual([[choice]])
    expect(wrapper.emitted('update:modelValue')).toEqual([[false]])
  })

  test('a click on a card outside its Select button chooses nothing', async () => {
    answer('list_windows', [win(77, 'Doc', 'editor')])
    await open()
    await cards()[1].trigger('mouseenter')
    await cards()[1].trigger('click')
    await cards()[1].find('.picker-caption').trigger('click')
    await cards()[1].find('img, .picker-tile').trigger('click')
    expect(wrapper.emitted('selected')).toBeUndefined()
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    await cards()[1].trigger('mouseleave')
    expect(cards()[1].classes()).not.toContain('hovered')
  })

  test.each([
    { name: 'the overlay', target: () => wrapper.find('.picker-overlay'), closes: true },
    { name: 'the close button', target: () => wrapper.find('.picker-close'), closes: true },
    { name: 'the dialog itself', target: () => wrapper.find('.picker-dialog'), closes: false },
    { name: 'the heading', target: () => wrapper.find('.picker-heading'), closes: false },
  ])('a click on $name', async ({ target, closes }) => {
    await open()
    await target().trigger('click')
    expect(wrapper.emitted('update:modelValue')).toEqual(closes ? [[false]] : undefined)
    expect(wrapper.emitted('selected')).toBeUndefined()
  })
})

describe('window picker opening', () => {
  test('closed: nothing drawn, nothing listed', () => {
    wrapper = mount(WindowPicker, { props: { modelValue: false } })
    expect(wrapper.find('.picker-overlay').exists()).toBe(false)
    expect(native.calls).toEqual([])
  })

  test('every opening lists again, showing the scan meanwhile; a stale answer is dropped', async () => {
    let releaseFirst!: (windows: WindowSource[]) => void
    native.answers.list_windows = () => new Promise((resolve) => (releaseFirst = resolve))
    await open()
    expect(wrapper.find('.picker-loading').text()).toBe('Scanning windows…')
    expect(cards()).toHaveLength(0)

    await wrapper.setProps({ modelValue: false })
    expect(wrapper.find('.picker-overlay').exists()).toBe(false)
    let releaseSecond!: (windows: WindowSource[]) => void
    native.answers.list_windows = () => new Promise((resolve) => (releaseSecond = resolve))
    await wrapper.setProps({ modelValue: true })
    expect(native.calls.filter((cmd) => cmd === 'list_windows')).toHaveLength(2)
    expect(wrapper.find('.picker-loading').exists()).toBe(true)

    releaseSecond([win(2, 'Second', 'new')])
    await flushPromises()
    releaseFirst([win(1, 'First', 'old')])
    await flushPromises()
    expect(names()).toEqual(['Entire Screen', 'Second'])
    expect(wrapper.find('.picker-loading').exists()).toBe(false)

    // Reopened after a failure, it lists again and the error is gone.
    await wrapper.setProps({ modelValue: false })
    answer('list_windows', 'boom', true)
    await wrapper.setProps({ modelValue: true })
    await flushPromises()
    expect(wrapper.find('.picker-error').text()).toBe('boom')
    await wrapper.setProps({ modelValue: false })
    answer('list_windows', [])
    await wrapper.setProps({ modelValue: true })
    await flushPromises()
    expect(wrapper.find('.picker-error').exists()).toBe(false)
    expect(names()).toEqual(['Entire Screen'])
  })
})
