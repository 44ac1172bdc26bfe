// The records the source screens show: the host's source entries and the native lists they come from.
import type { SourceKind } from './screenPlaceholder'

export interface SourceEntry {
  // The window handle for a window; -(index + 1) for a monitor; 0 for the fallback entry.
  id: number
  pid: number
  title: string
  processName: string
  thumbnail?: string
  kind: SourceKind
  monitorIndex?: number
}

// One answer of list_windows (its keys are snake_case).
export interface WindowSource {
  id: number
  pid: number
  title: string
  process_name: string
  thumbnail: string
}

// One answer of list_monitors.
export interface MonitorSource {
  name: string
  x: number
  y: number
  width: number
  height: number
  thumbnail: string
}

// One answer of list_audio_inputs.
export interface AudioInputDevice {
  id: string
  name: string
  isDefault: boolean
}
