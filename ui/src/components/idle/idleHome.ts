// What the idle screen derives from the host's values: the shown source and microphone, the choices of its
// drop-downs and the decibel text under the level meter.
import { QUALITY_PRESETS, type PresetId } from '../../stores/quality'
import type { Visibility } from '../../stores/settings'
import type { AudioInputDevice, SourceEntry } from '../sourceTypes'

export const QUICK_SOURCE_COUNT = 4

export const VISIBILITY_OPTIONS = ['Public', 'Private (link only)'] as const
export const QUALITY_OPTIONS: PresetId[] = ['720p30', '1080p60']

export function shownSource(sources: SourceEntry[], selectedId: number): SourceEntry | null {
  return sources.find((source) => source.id === selectedId) ?? sources[0] ?? null
}

export function chosenMic(mics: AudioInputDevice[], micDevice: string): AudioInputDevice | null {
  return mics.find((mic) => mic.id === micDevice) ?? null
}

export function shownMicName(mics: AudioInputDevice[], micDevice: string): string {
  return chosenMic(mics, micDevice)?.name ?? mics[0]?.name ?? ''
}

// Several devices may share a name; the first one listed stands for it.
export function micIdForName(mics: AudioInputDevice[], name: string): string | null {
  return mics.find((mic) => mic.name === name)?.id ?? null
}

export function visibilityLabel(visibility: string): string {
  return visibility === 'private' ? 'Private (link only)' : 'Public'
}

export function visibilityForLabel(label: string): Visibility | null {
  if (label === 'Private (link only)') return 'private'
  if (label === 'Public') return 'public'
  return null
}

export function qualityForLabel(label: string): PresetId | null {
  return Object.hasOwn(QUALITY_PRESETS, label) ? (label as PresetId) : null
}

export function decibelText(micOn: boolean, dbfs: number): string {
  if (!micOn) return '—'
  if (dbfs === -Infinity) return '-∞dB'
  const rounded = Math.round(Math.min(0, Math.max(-60, dbfs)))
  return `${rounded === 0 ? 0 : rounded}dB`
}

export function lastSessionText(lastSession: { duration: string; peakViewers: number }): string {
  return `Last: ${lastSession.duration} · ${lastSession.peakViewers} peak`
}
