import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, test } from 'vitest'
import { QUALITY_PRESETS, streamQuality, useQualityStore } from './quality'

describe('quality presets', () => {
  test.each([
    ['720p30', { width: 1280, height: 720, fps: 30, bitrateKbps: 3500 }],
    ['1080p60', { width: 1920, height: 1080, fps: 60, bitrateKbps: 8000 }],
  ] as const)('%s becomes the native quality %j', (id, quality) => {
    expect(streamQuality(QUALITY_PRESETS[id])).toEqual(quality)
  })

  test('the effective preset is 720p30 until the user picks', () => {
    setActivePinia(createPinia())
    const store = useQualityStore()
    expect([store.picked, store.effectivePick]).toEqual([null, '720p30'])
    store.pick('1080p60')
    expect(store.effectivePick).toBe('1080p60')
  })
})
