// @vitest-environment happy-dom
// The settings dialog: loading, saving in order, cancelling and the folder chooser.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { reactive } from 'vue'

// The settings store as the dialog sees it: stored values and setters whose writes the test finishes.
const fakes = vi.hoisted(() => ({
  log: [] as string[],
  pendingWrites: [] as (() => void)[],
  holdWrites: false,
  store: null as null | Record<string, unknown>,
  dialog: null as null | ((options: unknown) => Promise<unknown>),
  opened: [] as string[],
}))

vi.mock('../../stores/settings', () => ({ useSettingsStore: () => fakes.store }))
vi.mock('../../native/dialog', () => ({ open: (options: unknown) => fakes.dialog!(options) }))
vi.mock('../../api/client', () => ({
  openExternal: async (target: string) => {
    fakes.opened.push(target)
  },
}))
vi.mock('../../native/app', () => ({
  getServiceSettings: async () => ({ serviceHost: 'kelvane.test:8443', sfuWsUrl: '', sfuHttpUrl: '', sfuHostLabel: '' }),
}))

const { default: SettingsModal } = await import('./SettingsModal.vue')

function setter(key: string) {
  return (value: unknown) => {
    fakes.log.push(`start ${key}=${JSON.stringify(value)}`)
    fakes.store![key] = value
    return new Promise<void>((resolve) => {
      const finish = () => {
        fakes.log.push(`end ${key}`)
        resolve()
      }
      if (fakes.holdWrites) fakes.pendingWrites.push(finish)
      else finish()
    })
  }
}

let wrapper: VueWrapper
beforeEach(() => {
  fakes.log.length = 0
  fakes.pendingWrites.length = 0
  fakes.holdWrites = false
  fakes.opened.length = 0
  fakes.dialog = async () => null
  fakes.store = reactive({
    recordingPath: '/home/player/Videos',
    hideWatermark: true,
    allowAssistantControl: false,
    setRecordingPath: setter('recordingPath'),
    setAllowAssistantControl: setter('allowAssistantControl'),
    setHideWatermark: setter('hideWatermark'),
  })
})
afterEach(() => wrapper?.unmount())

async function open() {
  wrapper = mount(SettingsModal, { props: { modelValue: true }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const pathField = () => wrapper.find<HTMLInputElement>('#settings-path')
const checkboxes = () => wrapper.findAll<HTMLInputElement>('input[type="checkbox"]')
const button = (text: string) => wrapper.findAll('button').find((candidate) => candidate.text() === text)!

async function reopen() {
  await wrapper.setProps({ modelValue: false })
  await wrapper.setProps({ modelValue: true })
}

describe('settings dialog', () => {
  test('opens with the stored values and the texts of the dialog', async () => {
    await open()
    expect(pathField().element.value).toBe('/home/player/Videos')
    expect(pathField().attributes('spellcheck')).toBe('false')
    expect(checkboxes().map((box) => box.element.checked)).toEqual([true, false])
    const text = wrapper.text()
    for (const expected of [
      'Settings',
      'Recording save path',
      'Recordings will be saved to this folder',
      'Hide watermark on recordings',
      'Remove the kelvane.test:8443 watermark from saved recordings',
      'Allow AI assistants to control streaming',
      'Connected assistants can start and stop your stream.',
      'Manage connected assistants',
      'Cancel',
      'Save',
      'Browse',
    ])
      expect(text).toContain(expected)
  })

  test('Save writes folder, assistant switch, watermark switch, each after the one before, then closes', async () => {
    await open()
    await pathField().setValue('/media/games')
    await checkboxes()[0].setValue(false)
    await checkboxes()[1].setValue(true)
    fakes.holdWrites = true
    await button('Save').trigger('click')
    expect(fakes.log).toEqual(['start recordingPath="/media/games"'])
    for (let i = 0; i < 3; i++) {
      expect(wrapper.emitted('update:modelValue')).toBeUndefined()
      fakes.pendingWrites.shift()!()
      await flushPromises()
    }
    expect(fakes.log).toEqual([
      'start recordingPath="/media/games"',
      'end recordingPath',
      'start allowAssistantControl=true',
      'end allowAssistantControl',
      'start hideWatermark=false',
      'end hideWatermark',
    ])
    expect(wrapper.emitted('update:modelValue')).toEqual([[false]])
  })

  test('an emptied path is saved as empty, without a check', async () => {
    await open()
    await pathField().setValue('')
    await button('Save').trigger('click')
    await flushPromises()
    expect(fakes.store!.recordingPath).toBe('')
  })

  test('a failing write does not stop the next ones nor keep the dialog open', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    fakes.store!.setAllowAssistantControl = () => Promise.reject(new Error('disk full'))
    await open()
    await button('Save').trigger('click')
    await flushPromises()
    expect(fakes.log).toEqual(['start recordingPath="/home/player/Videos"', 'end recordingPath', 'start hideWatermark=true', 'end hideWatermark'])
    expect(wrapper.emitted('update:modelValue')).toEqual([[false]])
  })

  test.each([
    { name: 'Cancel', close: () => button('Cancel').trigger('click') },
    { name: 'the close button', close: () => wrapper.find('button[aria-label="Close"]').trigger('click') },
    { name: 'the overlay', close: () => wrapper.find('.settings-overlay').trigger('click') },
  ])('$name closes without saving; the next opening shows the stored values', async ({ close }) => {
    await open()
    await pathField().setValue('/elsewhere')
    await checkboxes()[0].setValue(false)
    await close()
    expect(wrapper.emitted('update:modelValue')).toEqual([[false]])
    expect(fakes.log).toEqual([])
    expect(fakes.store!.recordingPath).toBe('/home/player/Videos')
    await reopen()
    expect(pathField().element.value).toBe('/home/player/Videos')
    expect(checkboxes()[0].element.checked).toBe(true)
  })

  test('a click inside the dialog does not close it', async () => {
    await open()
    await wrapper.find('.settings-dialog').trigger('click')
    await wrapper.find('.settings-hint').trigger('click')
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
  })

  test('each opening reloads the values the store holds then', async () => {
    await open()
    await wrapper.setProps({ modelValue: false })
    fakes.store!.recordingPath = '/changed/elsewhere'
    fakes.store!.allowAssistantControl = true
    await wrapper.setProps({ modelValue: true })
    expect(pathField().element.value).toBe('/changed/elsewhere')
    expect(checkboxes()[1].element.checked).toBe(true)
  })

  test('the assistants link opens the service page outside', async () => {
    await open()
    const link = wrapper.findAll('a').find((a) => a.text() === 'Manage connected assistants')!
    expect(link.attributes('href')).toBe('https://kelvane.test:8443/profile#ai-assistants')
    await link.trigger('click')
    expect(fakes.opened).toEqual(['https://kelvane.test:8443/profile#ai-assistants'])
  })
})

describe('settings folder chooser', () => {
  test.each([
    { name: 'starts in the field folder, chosen folder replaces it', field: '/home/player/Videos', answer: '/media/clips', start: '/home/player/Videos', result: '/media/clips' },
    { name: 'an empty field lets the system choose', field: '', answer: '/picked', start: undefined, result: '/picked' },
    { name: 'cancelling changes nothing', field: '/home/player/Videos', answer: null, start: '/home/player/Videos', result: '/home/player/Videos' },
  ])('$name', async ({ field, answer, start, result }) => {
    const asked: unknown[] = []
    fakes.dialog = async (options) => {
      asked.push(options)
      return answer
    }
    await open()
    await pathField().setValue(field)
    await button('Browse').trigger('click')
    await flushPromises()
    expect(asked).toEqual([{ directory: true, defaultPath: start }])
    expect(pathField().element.value).toBe(result)
    expect(fakes.log).toEqual([])
  })

  test('a failing folder dialog is logged and leaves the field', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    const failure = 'the dialog extension is not available'
    fakes.dialog = () => Promise.reject(failure)
    await open()
    await button('Browse').trigger('click')
    await flushPromises()
    expect(log).toHaveBeenCalledWith('[Settings] Failed to open folder picker:', failure)
    expect(pathField().element.value).toBe('/home/player/Videos')
  })
})
