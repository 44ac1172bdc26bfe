// The quality presets and the one picked for the next stream.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

export type PresetId = '720p30' | '1080p60'

export interface QualityPreset {
  id: PresetId
  width: number
  height: number
  fps: number
  maxBitrate: number // bit/s
}

export const QUALITY_PRESETS: Record<PresetId, QualityPreset> = {
  '720p30': { id: '720p30', width: 1280, height: 720, fps: 30, maxBitrate: 3_500_000 },
  '1080p60': { id: '1080p60', width: 1920, height: 1080, fps: 60, maxBitrate: 8_000_000 },
}

export const DEFAULT_PRESET: PresetId = '720p30'

// The native StreamQuality of a preset.
export function streamQuality(preset: QualityPreset): { width: number; height: number; fps: number; bitrateKbps: number } {
  return { width: preset.width, height: preset.height, fps: preset.fps, bitrateKbps: preset.maxBitrate / 1000 }
}

export const useQualityStore = defineStore('quality', () => {
  const picked = ref<PresetId | null>(null)
  function pick(id: PresetId): void {
    picked.value = id
  }
  const effectivePick = computed<PresetId>(() => picked.value ?? DEFAULT_PRESET)
  return { picked, pick, effectivePick }
})
