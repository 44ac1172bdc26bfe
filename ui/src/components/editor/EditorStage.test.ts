// @vitest-environment happy-dom
import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import EditorStage from './EditorStage.vue'

const props = { videoAddress: '', aspect: 16 / 9, crop: 0.5, band: 0.3164, currentTime: 0, duration: 10 }

function pointer(type: string, x: number) {
  return new PointerEvent(type, { clientX: x, clientY: 50, pointerId: 1, bubbles: true })
}

describe('the picture under the 9:16 band', () => {
  it.each([
    { name: 'a click on the band plays or pauses', moves: [], toggles: 1 },
    { name: 'a press that trembles by a pixel or two is still a click', moves: [101, 102], toggles: 1 },
    { name: 'a drag moves the band and does not play', moves: [110, 140], toggles: 0 },
  ])('$name', async ({ moves, toggles }) => {
    const wrapper = mount(EditorStage, { props, attachTo: document.body })
    const band = wrapper.find('.stage-band').element
    band.dispatchEvent(pointer('pointerdown', 100))
    for (const x of moves) band.dispatchEvent(pointer('pointermove', x))
    band.dispatchEvent(pointer('pointerup', moves.at(-1) ?? 100))
    expect(wrapper.emitted('toggle')?.length ?? 0).toBe(toggles)
    expect(wrapper.find('.stage-band-dragging').exists()).toBe(false)
    wrapper.unmount()
  })

  it('a cancelled press neither plays nor drags', () => {
    const wrapper = mount(EditorStage, { props, attachTo: document.body })
    const band = wrapper.find('.stage-band').element
    band.dispatchEvent(pointer('pointerdown', 100))
    band.dispatchEvent(pointer('pointercancel', 100))
    expect(wrapper.emitted('toggle')).toBeUndefined()
    wrapper.unmount()
  })
})
