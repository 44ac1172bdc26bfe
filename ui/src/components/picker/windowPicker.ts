// What the window picker offers: the listed monitors and windows as cards, and the choice each card makes.
import { invoke } from '../../native/bridge'
import { jpegDataUrl } from '../screenPlaceholder'
import type { MonitorSource, WindowSource } from '../sourceTypes'

export interface WindowChoice {
  windowHandle: number
  processPid: number
}

export interface MonitorChoice {
  windowHandle: 0
  processPid: 0
  monitorIndex: number
}

export type PickerChoice = WindowChoice | MonitorChoice

export interface PickerCard {
  key: string
  name: string
  detail: string
  picture: string
  tooltip: string
  choice: PickerChoice
  isMonitor: boolean
}

export function monitorCards(monitors: MonitorSource[]): PickerCard[] {
  const single = monitors.length === 1
  return monitors.map((monitor, index) => ({
    key: `mon-${index}`,
    name: single ? 'Entire Screen' : monitor.name,
    detail: `${monitor.width}×${monitor.height}`,
    picture: monitor.thumbnail ? jpegDataUrl(monitor.thumbnail) : '',
    tooltip: '',
    choice: { windowHandle: 0, processPid: 0, monitorIndex: index },
    isMonitor: true,
  }))
}

export function windowCards(windows: WindowSource[]): PickerCard[] {
  return windows.map((window) => ({
    key: `win-${window.id}`,
    name: window.title,
    detail: window.process_name,
    picture: window.thumbnail ? jpegDataUrl(window.thumbnail) : '',
    tooltip: window.title,
    choice: { windowHandle: window.id, processPid: window.pid },
    isMonitor: false,
  }))
}

// A rejection's message, or the rejection itself as text (the bridge rejects with plain texts).
export function rejectionText(reason: unknown): string {
  if (reason instanceof Error) return reason.message
  if (reason !== null && typeof reason === 'object' && 'message' in reason) {
    const message = (reason as { message: unknown }).message
    if (message !== undefined && message !== null && message !== '') return String(message)
  }
  return String(reason)
}

export interface PickerLists {
  windows: WindowSource[]
  monitors: MonitorSource[]
  error: string
}

// Both lists asked for together. Without monitors the windows still show; without windows nothing does.
export async function loadPickerLists(): Promise<PickerLists> {
  const [windows, monitors] = await Promise.allSettled([
    invoke<WindowSource[]>('list_windows'),
    invoke<MonitorSource[]>('list_monitors'),
  ])
  if (windows.status === 'rejected') return { windows: [], monitors: [], error: rejectionText(windows.reason) }
  return {
    windows: windows.value,
    monitors: monitors.status === 'fulfilled' ? monitors.value : [],
    error: '',
  }
}
