// @vitest-environment happy-dom
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, ref, type Ref } from 'vue'
import type { SourceEntry } from '../../views/startSources'

// The levels change every animation frame in the program; here the tests set them.
const levels = vi.hoisted(() => ({ mic: null as Ref<number> | null, game: null as Ref<number> | null }))
vi.mock('../useMicLevel', () => ({ useMicLevel: () => ({ level: (levels.mic = ref(0.5)), dbfs: ref(-30) }) }))
vi.mock('./useSimulatedLevel', () => ({ useSimulatedLevel: () => (levels.game = ref(0.4)) }))

const { default: LiveDashboard } = await import('./LiveDashboard.vue')
const { default: LivePicture } = await import('./LivePicture.vue')

const sources: SourceEntry[] = [
  { id: -1, pid: 0, title: 'Entire Screen', processName: '1920×1080', kind: 'desktop', monitorIndex: 0 },
  { id: 11, pid: 5, title: 'Level 1', processName: 'game.exe', kind: 'game', thumbnail: 'TGlzdA==' },
  { id: 12, pid: 6, title: 'Docs', processName: 'firefox', kind: 'browser' },
]

let wrapper: VueWrapper | null = null
function show(props: Record<string, unknown> = {}) {
  wrapper = mount(LiveDashboard, { props: { sources, selectedId: 11, micOn: true, shareUrl: 'kelvane.test?streamId=p1', ...props } })
  return wrapper
}

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

const cards = (w: VueWrapper) => w.findAll('.dash-source-row > :not(.dash-other)')

describe('the live dashboard', () => {
  it.each([
    ['another source', {}, 2, [[12]]],
    ['the live source', {}, 1, undefined],
    ['any source while a switch runs', { switchingId: 12 }, 0, undefined],
  ])('a click on %s', async (_name, props, index, raised) => {
    const w = show(props)
    await cards(w)[index].trigger('click')
    expect(w.emitted('select')).toEqual(raised)
  })

  it('counts the uptime from its showing and shows the preset figures', async () => {
    const w = show({ quality: '1080p60' })
    expect(w.find('[data-test="uptime"]').text()).toBe('00:00')
    await vi.advanceTimersByTimeAsync(61_000)
    expect(w.find('[data-test="uptime"]').text()).toBe('01:01')
    expect(w.text()).toContain('1080p')
    expect(w.text()).toContain('60')
  })

  it('samples the viewers on every change and every 1.5 s, and shows the change with its tone', async () => {
    const w = show({ viewerCount: 0 })
    for (const count of [2, 4, 5]) await w.setProps({ viewerCount: count })
    expect(w.text()).toContain('+5')
    await w.setProps({ viewerCount: -3 })
    const viewers = w.findAll('.stat')[0]
    expect(viewers.find('.stat-value').text()).toBe('0')
    expect(viewers.find('.stat-sub').text()).toBe('+0')
    await w.setProps({ viewerCount: 1 })
    await vi.advanceTimersByTimeAsync(1500 * 8)
    // Eight more samples of 1 at 1.5 s: the one 7 places back is 1 as well.
    expect(viewers.find('.stat-sub').text()).toBe('+0')
    await w.setProps({ viewerCount: 0 })
    expect(viewers.find('.stat-sub').text()).toBe('-1')
    expect(viewers.find('.stat-sub').attributes('data-tone')).toBe('down')
  })

  it('shows the preview frame, else the source thumbnail', async () => {
    const w = show({ previewFrame: '' })
    expect(w.find('[data-test="preview"]').html()).toContain('TGlzdA==')
    await w.setProps({ previewFrame: 'UHJldmlldw==' })
    // The live picture is drawn on a canvas from the frame; the list thumbnail is gone.
    expect(w.findComponent(LivePicture).props('frame')).toBe('UHJldmlldw==')
    expect(w.find('[data-test="preview"]').html()).not.toContain('TGlzdA==')
    await w.setProps({ previewFrame: '' })
    expect(w.findComponent(LivePicture).exists()).toBe(false)
    expect(w.find('[data-test="preview"]').html()).toContain('TGlzdA==')
  })

  it('the record button follows the clicks only', async () => {
    const w = show()
    const button = w.find('.dash-record')
    expect(button.text()).toBe('Record locally')
    await button.trigger('click')
    expect(w.emitted('startRecording')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(5000)
    expect(button.text()).toBe('REC 00:05')
    await button.trigger('click')
    expect(w.emitted('stopRecording')).toHaveLength(1)
    expect(button.text()).toBe('Record locally')
  })

  it('reads "Copied" for 1400 ms, also without a clipboard', async () => {
    const w = show()
    const copy = w.find('.dash-copy')
    await copy.trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    expect(copy.text()).toBe('Copied')
    await vi.advanceTimersByTimeAsync(1399)
    expect(copy.text()).toBe('Copied')
    await vi.advanceTimersByTimeAsync(1)
    expect(copy.text()).toBe('Copy')
  })

  it('a level change redraws its meter and leaves the rest of the dashboard alone', async () => {
    // What renders again, by component: a level changes sixty times a second while live.
    const rendered: string[] = []
    const counting = {
      updated(this: { $options: { __name?: string } }) {
        rendered.push(this.$options.__name ?? '?')
      },
    }
    wrapper = mount(LiveDashboard, {
      props: { sources, selectedId: 11, micOn: true, shareUrl: 'kelvane.test?streamId=p1', previewFrame: 'UHJldmlldw==' },
      global: { mixins: [counting] },
    })
    const lit = (label: string) => wrapper!.find(`.mixer-button[aria-label="${label}"]`).element.parentElement!.querySelector('.meter-bars')!.getAttribute('data-lit')
    expect([lit('Mic'), lit('Game')]).toEqual(['7', '5'])
    for (const [mic, game] of [[0.1, 0.9], [0.8, 0.2], [1, 0]]) {
      levels.mic!.value = mic
      levels.game!.value = game
      await nextTick()
    }
    expect([lit('Mic'), lit('Game')]).toEqual(['14', '0'])
    expect(rendered.filter((name) => name === 'LiveDashboard')).toEqual([])
    expect(new Set(rendered)).toEqual(new Set(['MeteredMixerRow', 'MixerRow', 'MeterBars']))
  })

  it('raises stop, settings and the microphone switch', async () => {
    const w = show()
    await w.find('.dash-stop').trigger('click')
    await w.find('[aria-label="Settings"]').trigger('click')
    await w.find('.mixer-button[aria-label="Mic"]').trigger('click')
    await w.find('.mixer-button[aria-label="Game"]').trigger('click')
    expect([w.emitted('stop')?.length, w.emitted('openSettings')?.length, w.emitted('toggleMic')?.length]).toEqual([1, 1, 1])
    expect(w.find('[data-test="share-url"]').text()).toBe('kelvane.test?streamId=p1')
  })
})
