// The user's settings in "settings.json", and the media server's addresses from "config.json".
// Interface fixed for every screen; the page-frame work completes the bodies.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export type Visibility = 'public' | 'private'
export type SourceRecord = { kind: 'monitor'; index: number; name: string } | { kind: 'window'; processName: string; title: string }
export interface MicRecord {
  on: boolean
  deviceId: string
}

export const useSettingsStore = defineStore('settings', () => {
  const recordingPath = ref('')
  const visibility = ref<Visibility>('public')
  const hideWatermark = ref(false)
  const allowAssistantControl = ref(true)
  const lastSource = ref<SourceRecord | null>(null)
  const lastMic = ref<MicRecord | null>(null)
  const hydrated = ref(false)

  async function hydrate(): Promise<void> {
    hydrated.value = true
  }
  async function setRecordingPath(value: string): Promise<void> {
    recordingPath.value = value
  }
  async function setVisibility(value: Visibility): Promise<void> {
    visibility.value = value
  }
  async function setHideWatermark(value: boolean): Promise<void> {
    hideWatermark.value = value
  }
  async function setAllowAssistantControl(value: boolean): Promise<void> {
    allowAssistantControl.value = value
  }
  async function setLastSource(value: SourceRecord | null): Promise<void> {
    lastSource.value = value
  }
  async function setLastMic(value: MicRecord | null): Promise<void> {
    lastMic.value = value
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
  return { sfuWsUrl: '', sfuHttpUrl: '' }
}
