import { describe, expect, it } from 'vitest'
import { QUALITY_PRESETS } from '../../stores/quality'
import {
  appendSample, displayBitrate, displayFps, formatClock, signedChange, sparklinePoints, viewerChange, viewerValue,
} from './liveFigures'
import { simulatedLevel } from './useSimulatedLevel'

describe('formatClock', () => {
  it.each([
    [0, '00:00'],
    [59.9, '00:59'],
    [61, '01:01'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [36_061, '10:01:01'],
    [-5, '00:00'],
  ])('%s s reads %s', (seconds, text) => {
    expect(formatClock(seconds)).toBe(text)
  })
})

describe('viewer samples and their change', () => {
  it.each([
    ['one sample', [0], 0],
    ['two samples', [0, 2], 2],
    ['ten samples: newest against 7 places before', [0, 1, 1, 2, 2, 3, 3, 4, 4, 5], 4],
    ['a fall from 5 to 2', [5, 5, 5, 5, 5, 5, 5, 5, 2], -3],
    ['fewer than 8: against the oldest', [1, 3, 6], 5],
  ])('%s', (_name, samples, change) => {
    expect(viewerChange(samples)).toBe(change)
  })

  it('writes the change with its sign, zero as a rise', () => {
    expect([signedChange(4), signedChange(0), signedChange(-3)]).toEqual(['+4', '+0', '-3'])
  })

  it('keeps the newest 30 samples, each a whole count of at least 0', () => {
    let samples = [0]
    for (let i = 1; i <= 40; i++) samples = appendSample(samples, i + 0.7)
    expect(samples).toHaveLength(30)
    expect(samples[0]).toBe(11)
    expect(samples[29]).toBe(40)
    expect(appendSample([0], -3)).toEqual([0, 0])
    expect(viewerValue(-3)).toBe(0)
  })
})

describe('sparkline points', () => {
  it('puts a single value at x = 0', () => {
    expect(sparklinePoints([5], 60, 16)).toEqual([{ x: 0, y: 1 }])
  })
  it('draws all-zero values flat at height - 1', () => {
    expect(sparklinePoints([0, 0, 0], 60, 16).map((p) => p.y)).toEqual([15, 15, 15])
    expect(sparklinePoints([0, 0, 0], 60, 16).map((p) => p.x)).toEqual([0, 30, 60])
  })
  it('spans the lowest and highest value over the box', () => {
    expect(sparklinePoints([0, 2, 4], 64, 18)).toEqual([
      { x: 0, y: 17 },
      { x: 32, y: 9 },
      { x: 64, y: 1 },
    ])
  })
  it('draws nothing for no data', () => {
    expect(sparklinePoints([], 60, 16)).toEqual([])
  })
})

describe('display figures from the preset', () => {
  it.each([
    ['720p30', 2.1, 3.1, 30],
    ['1080p60', 5.5, 6.5, 60],
  ] as const)('%s: bitrate within %s..%s Mbps, FPS %s on whole ticks', (id, low, high, fps) => {
    const preset = QUALITY_PRESETS[id]
    for (let tick = 0; tick < 50; tick++) {
      for (const r of [0, 0.5, 0.999]) {
        const value = Number(displayBitrate(preset, tick, () => r))
        expect(value).toBeGreaterThanOrEqual(low - 0.05)
        expect(value).toBeLessThanOrEqual(high + 0.05)
      }
      expect(displayFps(preset, tick)).toBe(fps)
    }
    expect(displayBitrate(preset, 0, () => 0.5)).toMatch(/^\d+\.\d$/)
  })

  it('keeps the simulated level within 0.05..0.98', () => {
    expect(simulatedLevel(0, 0.62, 0)).toBeGreaterThanOrEqual(0.05)
    expect(simulatedLevel(2, 10, 1)).toBe(0.98)
    expect(simulatedLevel(4.5, 0, 0)).toBe(0.05)
  })
})
