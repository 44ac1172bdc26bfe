// The user's settings in "settings.json", and the media server's addresses from "config.json".
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { serviceSettings } from '../app/serviceSettings'
import { homeDir, videoDir } from '../native/path'
import { Store } from '../native/store'

export type Visibility = 'public' | 'private'
export type SourceRecord = { kind: 'monitor'; index: number; name: string } | { kind: 'window'; processName: string; title: string }
export interface MicRecord {
  on: boolean
  deviceId: string
}

const SETTINGS_FILE = 'settings.json'
const CONFIG_FILE = 'config.json'

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// A stored source in one of its two shapes, with the right types; anything else is none.
export function storedSource(value: unknown): SourceRecord | null {
  if (!isRecord(value)) return null
  if (value.kind === 'monitor' && typeof value.index === 'number' && typeof value.name === 'string') {
    return { kind: 'monitor', index: value.index, name: value.name }
  }
  if (value.kind === 'window' && typeof value.processName === 'string' && typeof value.title === 'string') {
    return { kind: 'window', processName: value.processName, title: value.title }
  }
  return null
}

export function storedMic(value: unknown): MicRecord | null {
  if (!isRecord(value) || typeof value.on !== 'boolean' || typeof value.deviceId !== 'string') return null
  return { on: value.on, deviceId: value.deviceId }
}

// The user's Videos folder, or the home folder when that cannot be resolved.
async function defaultRecordingFolder(): Promise<string> {
  try {
    const videos = await videoDir()
    if (videos) return videos
  } catch {
    // The home folder below.
  }
  return homeDir()
}

export const useSettingsStore = defineStore('settings', () => {
  const recordingPath = ref('')
  const visibility = ref<Visibility>('public')
  const hideWatermark = ref(false)
  const allowAssistantControl = ref(true)
  const lastSource = ref<SourceRecord | null>(null)
  const lastMic = ref<MicRecord | null>(null)
  const hydrated = ref(false)

  // Opened once for the page's life; a failed open is tried again by the next caller.
  let file: Promise<Store> | null = null
  function settingsFile(): Promise<Store> {
    file ??= Store.load(SETTINGS_FILE).catch((error: unknown) => {
      file = null
      throw error
    })
    return file
  }

  async function hydrate(): Promise<void> {
    try {
      const store = await settingsFile()
      const storedPath = await store.get<unknown>('recordingPath')
      if (typeof storedPath === 'string' && storedPath !== '') {
        recordingPath.value = storedPath
      } else {
        // Written at once, so the default chosen at the first start stays the user's folder.
        recordingPath.value = await defaultRecordingFolder()
        await store.set('recordingPath', recordingPath.value)
        await store.save()
      }
      const storedVisibility = await store.get<unknown>('visibility')
      if (storedVisibility === 'private' || storedVisibility === 'public') visibility.value = storedVisibility
      const storedHide = await store.get<unknown>('hideWatermark')
      if (typeof storedHide === 'boolean') hideWatermark.value = storedHide
      const storedAllow = await store.get<unknown>('allowAssistantControl')
      if (typeof storedAllow === 'boolean') allowAssistantControl.value = storedAllow
      const source = storedSource(await store.get<unknown>('lastSource'))
      if (source) lastSource.value = source
      const mic = storedMic(await store.get<unknown>('lastMic'))
      if (mic) lastMic.value = mic
    } catch (error) {
      console.error('[settingsStore] hydrate failed:', error)
      // Not written: the file is in doubt. When no folder resolves either, hydrate ends with that error.
      recordingPath.value = await defaultRecordingFolder()
    } finally {
      hydrated.value = true
    }
  }

  // Sets one key and saves; a failure is logged and never undoes the value in memory.
  async function persist(key: string, value: unknown): Promise<void> {
    try {
      const store = await settingsFile()
      await store.set(key, value)
      await store.save()
    } catch (error) {
      console.error(`[settingsStore] Failed to persist ${key}:`, error)
    }
  }

  async function setRecordingPath(value: string): Promise<void> {
    recordingPath.value = value
    await persist('recordingPath', value)
  }
  async function setVisibility(value: Visibility): Promise<void> {
    visibility.value = value
    await persist('visibility', value)
  }
  async function setHideWatermark(value: boolean): Promise<void> {
    hideWatermark.value = value
    await persist('hideWatermark', value)
  }
  async function setAllowAssistantControl(value: boolean): Promise<void> {
    allowAssistantControl.value = value
    await persist('allowAssistantControl', value)
  }
  async function setLastSource(value: SourceRecord | null): Promise<void> {
    lastSource.value = value
    await persist('lastSource', value)
  }
  async function setLastMic(value: MicRecord | null): Promise<void> {
    lastMic.value = value
    await persist('lastMic', value)
  }

  return {
    recordingPath, visibility, hideWatermark, allowAssistantControl, lastSource, lastMic, hydrated,
    hydrate, setRecordingPath, setVisibility, setHideWatermark, setAllowAssistantControl, setLastSource, setLastMic,
  }
})

export interface SfuConfig {
  sfuWsUrl: string
  sfuHttpUrl: string
}

// Reads "config.json" (never written by the page); absent or null keys give the defaults.
export async function loadSfuConfig(): Promise<SfuConfig> {
  let stored: { sfuWsUrl?: unknown; sfuHttpUrl?: unknown } = {}
  try {
    const store = await Store.load(CONFIG_FILE)
    stored = { sfuWsUrl: await store.get<unknown>('sfuWsUrl'), sfuHttpUrl: await store.get<unknown>('sfuHttpUrl') }
  } catch {
    // No usable file: the defaults.
  }
  const ws = typeof stored.sfuWsUrl === 'string' ? stored.sfuWsUrl : null
  const http = typeof stored.sfuHttpUrl === 'string' ? stored.sfuHttpUrl : null
  if (ws !== null && http !== null) return { sfuWsUrl: ws, sfuHttpUrl: http }
  const defaults = await serviceSettings()
  return { sfuWsUrl: ws ?? defaults.sfuWsUrl, sfuHttpUrl: http ?? defaults.sfuHttpUrl }
}
