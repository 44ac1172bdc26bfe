// The figures of the live dashboard: the clock, the viewer samples and their change, the sparkline's
// points, and the display values derived from the quality preset.
import type { QualityPreset } from '../../stores/quality'

export const VIEWER_SAMPLES_KEPT = 30
// The change compares the newest sample with the one this many places before it.
export const VIEWER_CHANGE_SPAN = 7

// h:mm:ss from one hour on, mm:ss below.
export function formatClock(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0))
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const sec = s % 60
  const mmss = `${String(m).padStart(2, '0')}:${String(sec).padStart(2, '0')}`
  return h > 0 ? `${h}:${mmss}` : mmss
}

export function viewerValue(count: number): number {
  return Math.max(0, Math.trunc(Number.isFinite(count) ? count : 0))
}

export function appendSample(samples: number[], count: number): number[] {
  return [...samples, viewerValue(count)].slice(-VIEWER_SAMPLES_KEPT)
}

export function viewerChange(samples: number[]): number {
  if (samples.length < 2) return 0
  const newest = samples[samples.length - 1]
  const before = samples[Math.max(0, samples.length - 1 - VIEWER_CHANGE_SPAN)]
  return newest - before
}

// "+4" or "-3"; zero counts as a rise.
export function signedChange(change: number): string {
  return change >= 0 ? `+${change}` : `-${Math.abs(change)}`
}

export interface Point {
  x: number
  y: number
}

export function sparklinePoints(data: number[], width: number, height: number): Point[] {
  if (data.length === 0) return []
  const hi = Math.max(...data, 1)
  const lo = Math.min(...data, 0)
  const span = Math.max(1, hi - lo)
  const steps = Math.max(1, data.length - 1)
  return data.map((value, i) => ({ x: (i / steps) * width, y: height - 1 - ((value - lo) / span) * (height - 2) }))
}

// Not measured: three quarters of the preset's top rate with a slow swing and a little noise.
export function displayBitrate(preset: QualityPreset, tick: number, random: () => number = Math.random): string {
  const mbps = (preset.maxBitrate / 1_000_000) * 0.75 + 0.4 * Math.sin(0.3 * tick) + (random() * 0.2 - 0.1)
  return mbps.toFixed(1)
}

export function displayFps(preset: QualityPreset, tick: number): number {
  return preset.fps - Math.max(0, Math.round(0.5 * Math.sin(0.2 * tick)))
}
