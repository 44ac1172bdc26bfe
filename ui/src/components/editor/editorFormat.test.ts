import { describe, expect, test } from 'vitest'
import { fileNameOf, formatClipLength, formatLength, formatSize, formatStamp, withoutLastExtension } from './editorFormat'

describe('times on the stage and in the clip rows', () => {
  test.each([
    [65.257, '1:05.25'],
    [0, '0:00.00'],
    [-3, '0:00.00'],
    [Number.NaN, '0:00.00'],
    [Number.POSITIVE_INFINITY, '0:00.00'],
    [1.15, '0:01.15'],
    [59.999, '0:59.99'],
    [600.5, '10:00.50'],
  ])('%s s shows as %s', (secs, text) => {
    expect(formatStamp(secs)).toBe(text)
  })
})

describe('the recordings list', () => {
  test.each([
    [125.7, '2:05'],
    [59.99, '0:59'],
    [3600, '60:00'],
    [0, '—'],
    [Number.NaN, '—'],
  ])('a recording of %s s lists as %s', (secs, text) => {
    expect(formatLength(secs)).toBe(text)
  })

  test.each([
    [1.5e9, '1.5 GB'],
    [1e9, '1000 MB'],
    [1e9 + 1, '1.0 GB'],
    [0, '1 MB'],
    [400_000, '1 MB'],
    [2_600_000, '3 MB'],
    [23.46e9, '23.5 GB'],
  ])('%s bytes list as %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('names', () => {
  test.each([
    ['/home/me/Videos/Match.final.mp4', 'Match.final.mp4'],
    ['C:\\Users\\me\\Videos\\clip.mp4', 'clip.mp4'],
    ['C:\\Users/me\\mixed/last.mkv', 'last.mkv'],
    ['plain.webm', 'plain.webm'],
    ['/ends/with/', ''],
  ])('the file name of %s is %s', (path, name) => {
    expect(fileNameOf(path)).toBe(name)
  })

  test.each([
    ['Match.final.mp4', 'Match.final'],
    ['.mp4', ''],
    ['noextension', 'noextension'],
    ['a.b.c.d', 'a.b.c'],
  ])('%s without its last extension is %s', (name, base) => {
    expect(withoutLastExtension(name)).toBe(base)
  })

  test('a clip length has one decimal and an s', () => {
    expect(formatClipLength(8.5, 12)).toBe('3.5s')
    expect(formatClipLength(1, 1.26)).toBe('0.3s')
  })
})
