// The Clip Studio's editing state: the open file, the player's position as the page knows it, the cut clips,
// the pending mark-in and the crop. Everything here is forgotten when the page is left.
import { computed, ref } from 'vue'
import { bandWidth, clampCrop } from './cropBand'
import { fileNameOf } from './editorFormat'

export interface EditorClip {
  id: string
  start: number
  end: number
  cropOffset: number
}

export const MIN_CLIP_SECS = 0.2
export const NO_MARK_IN = 'Set a start point first (Mark In).'
export const CLIP_TOO_SHORT = 'Clip is too short.'

export function useClipEditor(now: () => number = Date.now) {
  const filePath = ref('')
  const videoAddress = ref('')
  const duration = ref(0)
  const currentTime = ref(0)
  const playing = ref(false)
  const aspect = ref(16 / 9)
  const error = ref('')
  const clips = ref<EditorClip[]>([])
  const selectedId = ref<string | null>(null)
  const markIn = ref<number | null>(null)
  const defaultCrop = ref(0.5)

  const fileName = computed(() => fileNameOf(filePath.value))
  const selectedClip = computed(() => clips.value.find((clip) => clip.id === selectedId.value) ?? null)
  const currentCrop = computed(() => selectedClip.value?.cropOffset ?? defaultCrop.value)
  const band = computed(() => bandWidth(aspect.value))

  function openFile(path: string, address: string): void {
    filePath.value = path
    videoAddress.value = address
    clips.value = []
    selectedId.value = null
    markIn.value = null
    error.value = ''
    currentTime.value = 0
    duration.value = 0
  }

  function readMetadata(videoDuration: number, width: number, height: number): void {
    duration.value = Number.isFinite(videoDuration) && videoDuration > 0 ? videoDuration : 0
    if (width > 0 && height > 0) aspect.value = width / height
  }

  function clampTime(time: number): number {
    if (!Number.isFinite(time)) return 0
    return Math.min(duration.value, Math.max(0, time))
  }

  function setMarkIn(): void {
    markIn.value = currentTime.value
  }

  function setMarkOut(): void {
    if (markIn.value === null) {
      error.value = NO_MARK_IN
      return
    }
    const start = Math.min(markIn.value, currentTime.value)
    const end = Math.max(markIn.value, currentTime.value)
    if (end - start < MIN_CLIP_SECS) {
      error.value = CLIP_TOO_SHORT
      return
    }
    const clip: EditorClip = { id: `clip_${now()}`, start, end, cropOffset: defaultCrop.value }
    clips.value.push(clip)
    selectedId.value = clip.id
    markIn.value = null
    error.value = ''
  }

  // The time the player should seek to, or null when the clip is unknown.
  function selectClip(id: string): number | null {
    const clip = clips.value.find((candidate) => candidate.id === id)
    if (!clip) return null
    selectedId.value = id
    return clip.start
  }

  function removeClip(id: string): void {
    clips.value = clips.value.filter((clip) => clip.id !== id)
    if (selectedId.value === id) selectedId.value = null
  }

  function setCrop(value: number): void {
    const crop = clampCrop(value)
    const clip = clips.value.find((candidate) => candidate.id === selectedId.value)
    if (clip) clip.cropOffset = crop
    else defaultCrop.value = crop
  }

  return {
    filePath, videoAddress, duration, currentTime, playing, aspect, error, clips, selectedId, markIn, defaultCrop,
    fileName, selectedClip, currentCrop, band,
    openFile, readMetadata, clampTime, setMarkIn, setMarkOut, selectClip, removeClip, setCrop,
  }
}

export type ClipEditor = ReturnType<typeof useClipEditor>
