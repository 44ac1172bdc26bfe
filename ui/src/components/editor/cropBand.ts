// The 9:16 crop band over the video frame: its width, where it sits, and how a drag moves it. Every value is
// a fraction of the frame's width; the crop runs from 0 (band at the left edge) to 1 (at the right edge).

const TARGET_ASPECT = 9 / 16

export function clampCrop(value: number): number {
  if (!Number.isFinite(value)) return 0
  return Math.min(1, Math.max(0, value))
}

// A frame narrower than 9:16 is covered whole; the export then uses the crop as the vertical position.
export function bandWidth(aspect: number): number {
  if (!(aspect > 0) || !Number.isFinite(aspect)) return 1
  return Math.min(1, TARGET_ASPECT / aspect)
}

export interface BandSpan {
  left: number
  width: number
}

export function bandSpan(crop: number, width: number): BandSpan {
  return { left: clampCrop(crop) * (1 - width), width }
}

// The crop that puts the band's centre under the pointer, or null when the band fills the frame and
// cannot move. frameLeft and frameWidth are the frame's place on screen, in the pointer's pixels.
export function cropFromPointer(pointerX: number, frameLeft: number, frameWidth: number, width: number): number | null {
  const free = frameWidth * (1 - width)
  if (free <= 0) return null
  return clampCrop((pointerX - frameLeft - (frameWidth * width) / 2) / free)
}

export interface StageBox {
  width: number
  height: number
}

// The largest box of the video's aspect that fits the free space.
export function fitStage(availableWidth: number, availableHeight: number, aspect: number): StageBox {
  if (availableWidth <= 0 || availableHeight <= 0 || !(aspect > 0)) return { width: 0, height: 0 }
  if (availableWidth / availableHeight > aspect) return { width: availableHeight * aspect, height: availableHeight }
  return { width: availableWidth, height: availableWidth / aspect }
}
