// What the Start view captures: the native source lists turned into the entries the screens show, the saved
// choices found again, and the small texts the view derives from them.
import type { MicRecord, SourceRecord } from '../stores/settings'
import type { AudioInputDevice, MonitorSource, SourceEntry, WindowSource } from '../components/sourceTypes'
import type { SourceKind } from '../components/screenPlaceholder'

export type { AudioInputDevice, MonitorSource, SourceEntry, SourceKind, WindowSource }

// Used when no monitor can be listed: the primary monitor, captured as monitor 0.
export function fallbackSource(): SourceEntry {
  return { id: 0, pid: 0, title: 'Entire Screen', processName: 'Primary monitor', kind: 'desktop', monitorIndex: 0 }
}

// The checks run in this order, so a name holding both "edge" and "code" is a browser.
const BROWSER_MARKS = ['chrome', 'firefox', 'edge', 'discord']
const APP_MARKS = ['code', 'rider', 'idea', 'explorer']

export function kindOfProcess(processName: string): SourceKind {
  const name = processName.toLowerCase()
  if (BROWSER_MARKS.some((mark) => name.includes(mark))) return 'browser'
  if (APP_MARKS.some((mark) => name.includes(mark))) return 'app'
  return 'game'
}

export function monitorEntries(monitors: MonitorSource[]): SourceEntry[] {
  if (monitors.length === 0) return [fallbackSource()]
  return monitors.map((monitor, index) => {
    const entry: SourceEntry = {
      id: -(index + 1),
      pid: 0,
      title: monitors.length === 1 ? 'Entire Screen' : monitor.name,
      processName: `${monitor.width}\u00d7${monitor.height}`,
      kind: 'desktop',
      monitorIndex: index,
    }
    if (monitor.thumbnail) entry.thumbnail = monitor.thumbnail
    return entry
  })
}

export function windowEntries(windows: WindowSource[]): SourceEntry[] {
  return windows.map((window) => {
    const entry: SourceEntry = {
      id: window.id,
      pid: window.pid,
      title: window.title,
      processName: window.process_name,
      kind: kindOfProcess(window.process_name),
    }
    if (window.thumbnail) entry.thumbnail = window.thumbnail
    return entry
  })
}

export function isMonitorEntry(entry: SourceEntry): boolean {
  return entry.monitorIndex !== undefined
}

// The entry with the selected id, else the first, else none.
export function shownSource(sources: SourceEntry[], selectedId: number): SourceEntry | null {
  return sources.find((entry) => entry.id === selectedId) ?? sources[0] ?? null
}

export function sourceRecord(entry: SourceEntry): SourceRecord {
  if (isMonitorEntry(entry)) return { kind: 'monitor', index: entry.monitorIndex as number, name: entry.title }
  return { kind: 'window', processName: entry.processName, title: entry.title }
}

// A monitor by its place; a window by its process, preferring the same title.
export function findSavedSource(sources: SourceEntry[], saved: SourceRecord | null): SourceEntry | null {
  if (!saved) return null
  if (saved.kind === 'monitor') return sources.find((entry) => entry.monitorIndex === saved.index) ?? null
  const sameProcess = sources.filter((entry) => !isMonitorEntry(entry) && entry.processName === saved.processName)
  return sameProcess.find((entry) => entry.title === saved.title) ?? sameProcess[0] ?? null
}

// The microphone to keep after a fresh list: the chosen one while it is still listed, else the default,
// else the first, else none.
export function chooseMic(mics: AudioInputDevice[], chosenId: string): string {
  if (chosenId && mics.some((mic) => mic.id === chosenId)) return chosenId
  return (mics.find((mic) => mic.isDefault) ?? mics[0])?.id ?? ''
}

// The saved microphone's device, when it is still listed.
export function restoredMicDevice(mics: AudioInputDevice[], saved: MicRecord, chosenId: string): string {
  if (saved.deviceId && mics.some((mic) => mic.id === saved.deviceId)) return saved.deviceId
  return chosenId
}

// 125 s give "2m", 45 s give "45s".
export function sessionDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds))
  return whole >= 60 ? `${Math.floor(whole / 60)}m` : `${whole}s`
}

// recording_2025-01-31_14-05-09.mp4 for 2025-01-31T14:05:09.123Z (UTC, milliseconds dropped).
export function recordingFileName(now: Date): string {
  const stamp = now.toISOString().replace(/[:.]/g, '-').replace('T', '_').slice(0, 19)
  return `recording_${stamp}.mp4`
}

// The viewer address without its scheme, with the stream once a producer exists.
export function shareText(serviceHost: string, producerId: string): string {
  return producerId ? `${serviceHost}?streamId=${producerId}` : serviceHost
}

export function viewerLink(serviceHost: string, producerId: string): string {
  return `https://${shareText(serviceHost, producerId)}`
}

export function errorText(error: unknown): string {
  if (error instanceof Error && error.message) return error.message
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string' && (error as { message: string }).message)
    return (error as { message: string }).message
  return String(error)
}
