// Which bars a level lights and in which colour zone.
import { describe, expect, test } from 'vitest'
import { barLooks } from './meterBars'

const lit = (value: number, bars: number) =>
  barLooks(value, bars, 'C', 'P')
    .map((look, index) => (look.lit ? index : -1))
    .filter((index) => index >= 0)

describe('level meter bars', () => {
  test.each([
    { name: 'silence lights nothing', value: 0, bars: 18, lit: [] },
    { name: 'full level lights all', value: 1, bars: 18, lit: [...Array(18).keys()] },
    { name: 'half of 18 lights 0-8 (bar 8 needs 0.499)', value: 0.5, bars: 18, lit: [...Array(9).keys()] },
    { name: 'just below the allowance of bar 8', value: 0.4989, bars: 18, lit: [...Array(8).keys()] },
    { name: 'a level past full still lights only all', value: 1.7, bars: 14, lit: [...Array(14).keys()] },
    { name: 'a negative level lights nothing', value: -0.2, bars: 14, lit: [] },
    { name: 'one bar of 14', value: 1 / 14, bars: 14, lit: [0] },
  ])('$name', ({ value, bars, lit: expected }) => {
    expect(lit(value, bars)).toEqual(expected)
  })

  test.each([
    { bars: 18, normal: [0, 11], warn: [12, 14], peak: [15, 17] },
    { bars: 14, normal: [0, 7], warn: [8, 10], peak: [11, 13] },
  ])('zones of $bars bars', ({ bars, normal, warn, peak }) => {
    const looks = barLooks(1, bars, 'var(--accent)', 'var(--rec)')
    const zone = (color: string) => {
      const indices = looks.map((look, index) => (look.color === color ? index : -1)).filter((index) => index >= 0)
      return [indices[0], indices[indices.length - 1]]
    }
    expect(zone('var(--accent)')).toEqual(normal)
    expect(zone('var(--warn)')).toEqual(warn)
    expect(zone('var(--rec)')).toEqual(peak)
    expect(looks.every((look) => look.opacity === 1)).toBe(true)
  })

  test('unlit bars are the third surface at half opacity, whatever their zone', () => {
    const looks = barLooks(0.3, 18, 'var(--accent)', 'var(--rec)')
    expect(looks.slice(5)).toEqual(Array(13).fill({ lit: false, color: 'var(--surface-3)', opacity: 0.5 }))
  })
})
