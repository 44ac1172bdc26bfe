import { describe, expect, test } from 'vitest'
import { bandSpan, bandWidth, clampCrop, cropFromPointer, fitStage } from './cropBand'

describe('the 9:16 band', () => {
  test.each([
    { name: '16:9', aspect: 16 / 9, width: 0.31640625 },
    { name: '4:3', aspect: 4 / 3, width: 0.421875 },
    { name: '21:9', aspect: 21 / 9, width: (9 / 16) / (21 / 9) },
    { name: '1:1', aspect: 1, width: 0.5625 },
    { name: '9:16 exactly', aspect: 9 / 16, width: 1 },
    { name: 'taller than 9:16', aspect: 1 / 3, width: 1 },
    { name: 'unknown aspect', aspect: 0, width: 1 },
  ])('covers $width of a $name frame', ({ aspect, width }) => {
    expect(bandWidth(aspect)).toBeCloseTo(width, 10)
  })

  test.each([
    { name: 'left edge', crop: 0, left: 0 },
    { name: 'centre', crop: 0.5, left: (1 - 0.31640625) / 2 },
    { name: 'right edge', crop: 1, left: 1 - 0.31640625 },
    { name: 'below 0 clamps', crop: -0.4, left: 0 },
    { name: 'above 1 clamps', crop: 3, left: 1 - 0.31640625 },
  ])('on a 16:9 frame sits at the $name', ({ crop, left }) => {
    const span = bandSpan(crop, bandWidth(16 / 9))
    expect(span.left).toBeCloseTo(left, 10)
    expect(span.left + span.width).toBeLessThanOrEqual(1 + 1e-12)
  })

  test('a band that fills the frame stays put at every crop', () => {
    for (const crop of [0, 0.3, 1]) expect(bandSpan(crop, bandWidth(9 / 16))).toEqual({ left: 0, width: 1 })
  })
})

describe('dragging the band', () => {
  // A 16:9 frame of 800 px starting 100 px from the window's edge: the band is 253.125 px wide and can move
  // over 546.875 px.
  const frameLeft = 100
  const frameWidth = 800
  const band = bandWidth(16 / 9)
  const half = (frameWidth * band) / 2

  test.each([
    { name: 'centre under the pointer at the left limit', pointer: frameLeft + half, crop: 0 },
    { name: 'centre under the pointer at the right limit', pointer: frameLeft + frameWidth - half, crop: 1 },
    { name: 'frame centre', pointer: frameLeft + frameWidth / 2, crop: 0.5 },
    { name: 'a quarter of the free width', pointer: frameLeft + half + 546.875 / 4, crop: 0.25 },
    { name: 'left of the frame', pointer: 0, crop: 0 },
    { name: 'right of the frame', pointer: 2000, crop: 1 },
  ])('$name', ({ pointer, crop }) => {
    expect(cropFromPointer(pointer, frameLeft, frameWidth, band)).toBeCloseTo(crop, 10)
  })

  test('the band centre lands under the pointer wherever it can', () => {
    for (const pointer of [300, 420, 555.5, 700]) {
      const crop = cropFromPointer(pointer, frameLeft, frameWidth, band)!
      const span = bandSpan(crop, band)
      expect(frameLeft + (span.left + span.width / 2) * frameWidth).toBeCloseTo(pointer, 8)
    }
  })

  test.each([
    { name: '9:16 frame', aspect: 9 / 16 },
    { name: 'taller frame', aspect: 0.4 },
  ])('does nothing on a $name', ({ aspect }) => {
    expect(cropFromPointer(400, frameLeft, frameWidth, bandWidth(aspect))).toBeNull()
  })

  test('a frame of no width does nothing', () => {
    expect(cropFromPointer(400, 0, 0, band)).toBeNull()
  })

  test.each([
    [Number.NaN, 0],
    [-1, 0],
    [0.37, 0.37],
    [1.5, 1],
  ])('crop %s clamps to %s', (value, expected) => {
    expect(clampCrop(value)).toBe(expected)
  })
})

describe('fitting the stage', () => {
  test.each([
    { name: '16:9 in a wide space', w: 1000, h: 400, aspect: 16 / 9, box: { width: 400 * (16 / 9), height: 400 } },
    { name: '16:9 in a tall space', w: 800, h: 900, aspect: 16 / 9, box: { width: 800, height: 450 } },
    { name: '9:16 in a wide space', w: 800, h: 480, aspect: 9 / 16, box: { width: 270, height: 480 } },
    { name: 'no space', w: 0, h: 300, aspect: 16 / 9, box: { width: 0, height: 0 } },
  ])('$name', ({ w, h, aspect, box }) => {
    const fitted = fitStage(w, h, aspect)
    expect(fitted.width).toBeCloseTo(box.width, 8)
    expect(fitted.height).toBeCloseTo(box.height, 8)
    expect(fitted.width).toBeLessThanOrEqual(w)
    expect(fitted.height).toBeLessThanOrEqual(h)
  })
})
