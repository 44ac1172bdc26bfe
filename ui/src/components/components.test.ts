// @vitest-environment happy-dom
// The small building blocks: icons, dot, placeholders, setup row, source card and drop-down.
import { afterEach, describe, expect, test } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import CamPlaceholder from './CamPlaceholder.vue'
import DeviceSelect from './DeviceSelect.vue'
import Icon from './Icon.vue'
import { ICONS } from './icons'
import ScreenPlaceholder from './ScreenPlaceholder.vue'
import { KIND_GRADIENTS, kindGradient } from './screenPlaceholder'
import SetupRow from './SetupRow.vue'
import SourceCard from './SourceCard.vue'
import StatusDot from './StatusDot.vue'

const mounted: VueWrapper[] = []
function track<T extends VueWrapper>(wrapper: T): T {
  mounted.push(wrapper)
  return wrapper
}
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount()
})

describe('icons', () => {
  const names = [
    'play', 'stop', 'mic', 'cam', 'monitor', 'share', 'copy', 'rec', 'settings', 'logout', 'chev', 'chevd', 'plus',
    'check', 'refresh', 'signal', 'x', 'swap', 'audio', 'cog', 'bell', 'folder', 'history', 'scissors', 'crop',
    'upload', 'trash', 'film', 'link', 'clock', 'ban', 'chat',
  ]
  test('every named glyph draws something', () => {
    for (const name of names) expect(ICONS[name]?.length, name).toBeGreaterThan(0)
  })

  test.each([
    { name: 'play', size: undefined, stroke: undefined, width: '14', strokeWidth: '1.6', shapes: 1 },
    { name: 'mic', size: 22, stroke: 2, width: '22', strokeWidth: '2', shapes: 4 },
    { name: 'no-such-icon', size: 18, stroke: undefined, width: '18', strokeWidth: '1.6', shapes: 0 },
  ])('$name at size $size', ({ name, size, stroke, width, strokeWidth, shapes }) => {
    const svg = track(mount(Icon, { props: { name, size, stroke } })).find('svg')
    expect(svg.attributes()).toMatchObject({ width, height: width, viewBox: '0 0 24 24', 'stroke-width': strokeWidth })
    expect(svg.attributes('stroke-linecap')).toBe('round')
    expect(svg.element.children).toHaveLength(shapes)
  })

  test('filled glyphs are painted in the text colour without an outline', () => {
    const shape = track(mount(Icon, { props: { name: 'rec' } })).find('circle')
    expect(shape.attributes()).toMatchObject({ fill: 'currentColor', stroke: 'none' })
  })
})

describe('status dot', () => {
  test.each<{ props: { color?: string; pulse?: boolean; size?: number }; size: string; color: string; ring: boolean }>([
    { props: {}, size: '8px', color: 'var(--live)', ring: true },
    { props: { color: 'var(--rec)', pulse: false, size: 6 }, size: '6px', color: 'var(--rec)', ring: false },
  ])('$props', ({ props, size, color, ring }) => {
    const wrapper = track(mount(StatusDot, { props }))
    expect((wrapper.element as HTMLElement).style.width).toBe(size)
    expect((wrapper.find('.status-dot-core').element as HTMLElement).style.background).toContain(color)
    expect(wrapper.find('.status-dot-ring').exists()).toBe(ring)
  })
})

describe('screen placeholder', () => {
  test.each([
    { kind: 'game', gradient: KIND_GRADIENTS.game },
    { kind: 'browser', gradient: KIND_GRADIENTS.browser },
    { kind: 'app', gradient: KIND_GRADIENTS.app },
    { kind: 'desktop', gradient: KIND_GRADIENTS.desktop },
    { kind: 'spreadsheet', gradient: KIND_GRADIENTS.game },
    { kind: 'constructor', gradient: KIND_GRADIENTS.game },
  ])('kind $kind paints its gradient', ({ kind, gradient }) => {
    expect(kindGradient(kind)).toBe(gradient)
  })

  test('the game gradient is the three-stop one', () => {
    expect(KIND_GRADIENTS.game).toBe(
      'linear-gradient(135deg, oklch(0.22 0.10 280) 0%, oklch(0.32 0.14 320) 60%, oklch(0.20 0.10 240) 100%)',
    )
  })

  test('a thumbnail shows as a JPEG picture instead of the gradient', () => {
    const wrapper = track(mount(ScreenPlaceholder, { props: { kind: 'app', thumbnail: 'QUJD' } }))
    expect(wrapper.find('.screen-picture').attributes('src')).toBe('data:image/jpeg;base64,QUJD')
    expect(wrapper.find('.screen-gradient').exists()).toBe(false)
  })

  test.each([
    { label: 'chrome.exe', shown: true },
    { label: '', shown: false },
  ])('label "$label"', ({ label, shown }) => {
    const wrapper = track(mount(ScreenPlaceholder, { props: { label } }))
    expect(wrapper.find('.screen-label').exists()).toBe(shown)
    if (shown) expect(wrapper.find('.screen-label').text()).toBe(label)
  })
})

describe('webcam placeholder', () => {
  test.each([
    { on: true, text: '', silhouette: true },
    { on: false, text: 'CAM OFF', silhouette: false },
  ])('on: $on', ({ on, text, silhouette }) => {
    const wrapper = track(mount(CamPlaceholder, { props: { on } }))
    expect(wrapper.text()).toBe(text)
    expect(wrapper.find('svg').exists()).toBe(silhouette)
  })
})

describe('setup row', () => {
  test('the switch shows the state and only reports a click', async () => {
    const wrapper = track(
      mount(SetupRow, {
        props: { icon: 'mic', label: 'Microphone', on: false, toggleable: true, subtext: 'Sub' },
        slots: { value: '<span class="v">Value</span>', default: '<p class="body">Body</p>' },
      }),
    )
    const toggle = wrapper.find('[role="switch"]')
    expect(toggle.attributes('aria-checked')).toBe('false')
    await toggle.trigger('click')
    await toggle.trigger('click')
    expect(wrapper.emitted('toggle')).toHaveLength(2)
    expect(toggle.attributes('aria-checked')).toBe('false')
    expect(wrapper.find('.setup-icon').classes()).not.toContain('on')
    expect(wrapper.text()).toContain('Sub')
    expect(wrapper.find('.v').exists() && wrapper.find('.body').exists()).toBe(true)
    await wrapper.setProps({ on: true })
    expect(wrapper.find('.setup-icon').classes()).toContain('on')
  })

  test('without toggleable there is no switch', () => {
    const wrapper = track(mount(SetupRow, { props: { icon: 'audio', label: 'System audio', on: true } }))
    expect(wrapper.find('[role="switch"]').exists()).toBe(false)
  })
})

describe('source card', () => {
  const source = { id: 7, kind: 'browser', title: 'A long window title', process: 'firefox', thumbnail: '' }
  test.each([
    { props: {}, width: '92px' },
    { props: { compact: false }, width: '108px' },
    { props: { fill: true }, width: '' },
  ])('width with $props', ({ props, width }) => {
    const wrapper = track(mount(SourceCard, { props: { source, ...props } }))
    expect((wrapper.element as HTMLElement).style.width).toBe(width)
  })

  test.each([
    { selected: false, switching: false, check: false, overlay: false },
    { selected: true, switching: false, check: true, overlay: false },
    { selected: true, switching: true, check: true, overlay: true },
  ])('selected $selected, switching $switching', async ({ selected, switching, check, overlay }) => {
    const wrapper = track(mount(SourceCard, { props: { source, selected, switching } }))
    expect(wrapper.find('.source-check').exists()).toBe(check)
    expect(wrapper.find('.source-switching').exists()).toBe(overlay)
    if (overlay) expect(wrapper.find('.source-switching').text()).toBe('SWITCHING…')
    expect(wrapper.classes().includes('selected')).toBe(selected)
    expect(wrapper.find('.source-title').text()).toBe('A long window title')
    expect(wrapper.find('.source-process').text()).toBe('firefox')
    await wrapper.trigger('click')
    expect(wrapper.emitted('click')).toHaveLength(1)
  })
})

describe('device select', () => {
  const options = ['Alpha', 'Beta', 'Gamma']
  const open = async (wrapper: VueWrapper) => wrapper.find('.device-trigger').trigger('click')

  test('opens, marks the shown option, reports a choice and closes', async () => {
    const wrapper = track(mount(DeviceSelect, { props: { value: 'Beta', options }, attachTo: document.body }))
    expect(wrapper.find('[role="menu"]').exists()).toBe(false)
    expect(wrapper.find('.device-value').text()).toBe('Beta')
    await open(wrapper)
    const items = wrapper.findAll('[role="menuitemradio"]')
    expect(items.map((item) => item.text())).toEqual(options)
    expect(items.map((item) => item.attributes('aria-checked'))).toEqual(['false', 'true', 'false'])
    await items[2].trigger('click')
    expect(wrapper.emitted('change')).toEqual([['Gamma']])
    expect(wrapper.find('[role="menu"]').exists()).toBe(false)
  })

  test('the trigger toggles the menu', async () => {
    const wrapper = track(mount(DeviceSelect, { props: { value: 'Alpha', options } }))
    await open(wrapper)
    await open(wrapper)
    expect(wrapper.find('[role="menu"]').exists()).toBe(false)
  })

  test('a disabled option cannot be chosen and keeps the menu open', async () => {
    const wrapper = track(mount(DeviceSelect, { props: { value: 'Alpha', options, disabledOptions: ['Beta'] } }))
    await open(wrapper)
    const beta = wrapper.findAll('[role="menuitemradio"]')[1]
    expect(beta.classes()).toContain('dimmed')
    await beta.trigger('click')
    expect(wrapper.emitted('change')).toBeUndefined()
    expect(wrapper.find('[role="menu"]').exists()).toBe(true)
  })

  test('disabled: no chevron and it does not open', async () => {
    const wrapper = track(mount(DeviceSelect, { props: { value: '', options, disabled: true } }))
    expect(wrapper.find('[data-icon="chevd"]').exists()).toBe(false)
    await open(wrapper)
    expect(wrapper.find('[role="menu"]').exists()).toBe(false)
  })

  test('a press outside closes it, one inside does not; the listener goes with the component', async () => {
    const outside = document.createElement('div')
    document.body.append(outside)
    const wrapper = mount(DeviceSelect, { props: { value: 'Alpha', options }, attachTo: document.body })
    await open(wrapper)
    wrapper.find('[role="menu"]').element.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    await wrapper.vm.$nextTick()
    expect(wrapper.find('[role="menu"]').exists()).toBe(true)
    outside.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    await wrapper.vm.$nextTick()
    expect(wrapper.find('[role="menu"]').exists()).toBe(false)

    const removed: string[] = []
    const original = document.removeEventListener.bind(document)
    document.removeEventListener = ((type: string, listener: EventListener) => {
      removed.push(type)
      original(type, listener)
    }) as typeof document.removeEventListener
    wrapper.unmount()
    document.removeEventListener = original
    expect(removed).toContain('pointerdown')
    outside.remove()
  })
})
