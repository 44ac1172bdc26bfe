import { describe, expect, it } from 'vitest'
import {
  chooseMic, fallbackSource, findSavedSource, kindOfProcess, monitorEntries, recordingFileName, sessionDuration,
  shareText, shownSource, sourceRecord, viewerLink, windowEntries, type MonitorSource, type SourceEntry,
} from './startSources'

const monitor = (name: string, width = 1920, height = 1080, thumbnail = ''): MonitorSource => ({ name, x: 0, y: 0, width, height, thumbnail })

describe('kind of a window by its process name', () => {
  it.each([
    ['chrome.exe', 'browser'],
    ['Firefox', 'browser'],
    ['msedge.exe', 'browser'],
    ['Discord.exe', 'browser'],
    ['Code.exe', 'app'],
    ['rider64.exe', 'app'],
    ['idea64.exe', 'app'],
    ['explorer.exe', 'app'],
    ['edgecode', 'browser'], // both marks: the browser test runs first
    ['eldenring.exe', 'game'],
    ['', 'game'],
  ])('%s is %s', (name, kind) => {
    expect(kindOfProcess(name)).toBe(kind)
  })
})

describe('monitor entries', () => {
  it('gives the fallback entry when no monitor is listed', () => {
    expect(monitorEntries([])).toEqual([
      { id: 0, pid: 0, title: 'Entire Screen', processName: 'Primary monitor', kind: 'desktop', monitorIndex: 0 },
    ])
  })

  it('titles a single monitor "Entire Screen" with its size', () => {
    expect(monitorEntries([monitor('DP-1', 2560, 1440)])).toEqual([
      { id: -1, pid: 0, title: 'Entire Screen', processName: '2560×1440', kind: 'desktop', monitorIndex: 0 },
    ])
  })

  it('names two monitors by their own names with ids -1 and -2, keeping a thumbnail only when given', () => {
    const entries = monitorEntries([monitor('Left', 1920, 1080, 'AAAA'), monitor('Right', 1280, 1024)])
    expect(entries.map((e) => [e.id, e.title, e.processName, e.monitorIndex, e.thumbnail])).toEqual([
      [-1, 'Left', '1920×1080', 0, 'AAAA'],
      [-2, 'Right', '1280×1024', 1, undefined],
    ])
    expect('thumbnail' in entries[1]).toBe(false)
  })
})

describe('window entries', () => {
  it('copies the window and derives its kind, without an empty thumbnail', () => {
    const [entry] = windowEntries([{ id: 0x3a00007, pid: 4242, title: 'Editor', process_name: 'code', thumbnail: '' }])
    expect(entry).toEqual({ id: 0x3a00007, pid: 4242, title: 'Editor', processName: 'code', kind: 'app' })
  })
})

const sources: SourceEntry[] = [
  ...monitorEntries([monitor('Left'), monitor('Right')]),
  ...windowEntries([
    { id: 11, pid: 1, title: 'Main menu', process_name: 'game.exe', thumbnail: '' },
    { id: 12, pid: 1, title: 'Level 3', process_name: 'game.exe', thumbnail: '' },
    { id: 13, pid: 2, title: 'Level 3', process_name: 'firefox', thumbnail: '' },
  ]),
]

describe('finding the saved source', () => {
  it.each([
    ['nothing saved', null, null],
    ['a monitor by its place', { kind: 'monitor', index: 1, name: 'Old name' }, -2],
    ['a monitor no longer there', { kind: 'monitor', index: 5, name: 'Gone' }, null],
    ['a window by process and title', { kind: 'window', processName: 'game.exe', title: 'Level 3' }, 12],
    ['a window whose title changed: the first of its process', { kind: 'window', processName: 'game.exe', title: 'Credits' }, 11],
    ['a window of a process that is not running', { kind: 'window', processName: 'other.exe', title: 'Level 3' }, null],
  ] as const)('%s', (_name, saved, id) => {
    expect(findSavedSource(sources, saved)?.id ?? null).toBe(id)
  })

  it('saves monitors by place and name and windows by process and title, and finds them again', () => {
    for (const entry of sources) {
      const record = sourceRecord(entry)
      expect(findSavedSource(sources, record)?.id).toBe(entry.id)
    }
    expect(sourceRecord(sources[1])).toEqual({ kind: 'monitor', index: 1, name: 'Right' })
    expect(sourceRecord(sources[2])).toEqual({ kind: 'window', processName: 'game.exe', title: 'Main menu' })
    expect(sourceRecord(fallbackSource())).toEqual({ kind: 'monitor', index: 0, name: 'Entire Screen' })
  })

  it('shows the selected entry, else the first, else none', () => {
    expect(shownSource(sources, 12)?.id).toBe(12)
    expect(shownSource(sources, 99)?.id).toBe(-1)
    expect(shownSource([], 0)).toBeNull()
  })
})

describe('choosing a microphone after a fresh list', () => {
  const mics = [
    { id: 'a', name: 'USB', isDefault: false },
    { id: 'b', name: 'Headset', isDefault: true },
  ]
  it.each([
    ['keeps a chosen one still listed', mics, 'a', 'a'],
    ['takes the default when none is chosen', mics, '', 'b'],
    ['takes the default when the chosen one went away', mics, 'gone', 'b'],
    ['takes the first without a default', [mics[0]], '', 'a'],
    ['chooses none from an empty list', [], 'a', ''],
  ])('%s', (_name, list, chosen, expected) => {
    expect(chooseMic(list, chosen)).toBe(expected)
  })
})

describe('texts', () => {
  it.each([
    [0, '0s'],
    [45, '45s'],
    [59, '59s'],
    [60, '1m'],
    [61, '1m'],
    [125, '2m'],
    [3725.9, '62m'],
  ])('a %s-second stream lasts %s', (seconds, text) => {
    expect(sessionDuration(seconds)).toBe(text)
  })

  it.each([
    ['2025-01-31T14:05:09.123Z', 'recording_2025-01-31_14-05-09.mp4'],
    ['2025-03-04T09:05:07.500Z', 'recording_2025-03-04_09-05-07.mp4'],
    ['2025-03-04T23:59:59.999+02:00', 'recording_2025-03-04_21-59-59.mp4'],
  ])('a recording started at %s is %s', (time, name) => {
    expect(recordingFileName(new Date(time))).toBe(name)
  })

  it('shares the host alone until a producer exists', () => {
    expect(shareText('watch.example', '')).toBe('watch.example')
    expect(shareText('watch.example', 'p-1')).toBe('watch.example?streamId=p-1')
    expect(viewerLink('watch.example', 'p-1')).toBe('https://watch.example?streamId=p-1')
  })
})
