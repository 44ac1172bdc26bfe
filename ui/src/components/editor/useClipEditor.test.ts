import { describe, expect, test } from 'vitest'
import { CLIP_TOO_SHORT, NO_MARK_IN, useClipEditor } from './useClipEditor'

function editorAt(now = 1_700_000_000_000) {
  let clock = now
  const editor = useClipEditor(() => clock++)
  editor.openFile('/videos/Match.final.mp4', 'asset://localhost/x')
  editor.readMetadata(120, 1920, 1080)
  return editor
}

describe('cutting clips', () => {
  test('marking backwards makes the clip from the smaller to the larger time', () => {
    const editor = editorAt()
    editor.currentTime.value = 12
    editor.setMarkIn()
    editor.currentTime.value = 8.5
    editor.setMarkOut()
    expect(editor.clips.value).toEqual([{ id: 'clip_1700000000000', start: 8.5, end: 12, cropOffset: 0.5 }])
    expect(editor.selectedId.value).toBe('clip_1700000000000')
    expect(editor.markIn.value).toBeNull()
    expect(editor.error.value).toBe('')
  })

  test.each([
    { name: 'Mark Out without Mark In', markIn: null, out: 5, error: NO_MARK_IN, keeps: null },
    { name: 'a clip 0.15 s long', markIn: 10, out: 10.15, error: CLIP_TOO_SHORT, keeps: 10 },
    { name: 'a clip of no length', markIn: 3, out: 3, error: CLIP_TOO_SHORT, keeps: 3 },
  ])('$name is refused', ({ markIn, out, error, keeps }) => {
    const editor = editorAt()
    if (markIn !== null) {
      editor.currentTime.value = markIn
      editor.setMarkIn()
    }
    editor.currentTime.value = out
    editor.setMarkOut()
    expect(editor.clips.value).toEqual([])
    expect(editor.error.value).toBe(error)
    expect(editor.markIn.value).toBe(keeps)
  })

  test('a clip of exactly 0.2 s is kept, and a good cut clears the last error', () => {
    const editor = editorAt()
    editor.setMarkOut()
    expect(editor.error.value).toBe(NO_MARK_IN)
    editor.currentTime.value = 4
    editor.setMarkIn()
    editor.currentTime.value = 4.25
    editor.setMarkOut()
    expect(editor.clips.value).toHaveLength(1)
    expect(editor.error.value).toBe('')
  })
})

describe('the crop', () => {
  test('moves the default crop without a selection and only the selected clip with one', () => {
    const editor = editorAt()
    editor.setCrop(0.2)
    expect(editor.defaultCrop.value).toBe(0.2)
    editor.currentTime.value = 1
    editor.setMarkIn()
    editor.currentTime.value = 3
    editor.setMarkOut()
    const first = editor.clips.value[0]
    expect(first.cropOffset).toBe(0.2)
    // The new clip is selected at once, so the band now moves it.
    editor.setCrop(0.9)
    expect(editor.clips.value[0].cropOffset).toBe(0.9)
    expect(editor.defaultCrop.value).toBe(0.2)
    expect(editor.currentCrop.value).toBe(0.9)

    editor.currentTime.value = 5
    editor.setMarkIn()
    editor.currentTime.value = 7
    editor.setMarkOut()
    editor.setCrop(-2)
    expect(editor.clips.value.map((clip) => clip.cropOffset)).toEqual([0.9, 0])
  })

  test('removing the selected clip clears the selection and the crop falls back to the default', () => {
    const editor = editorAt()
    editor.currentTime.value = 1
    editor.setMarkIn()
    editor.currentTime.value = 2
    editor.setMarkOut()
    editor.currentTime.value = 4
    editor.setMarkIn()
    editor.currentTime.value = 6
    editor.setMarkOut()
    const [first, second] = editor.clips.value
    expect(editor.selectClip(first.id)).toBe(1)
    editor.setCrop(0.1)
    editor.removeClip(second.id)
    expect(editor.selectedId.value).toBe(first.id)
    editor.removeClip(first.id)
    expect(editor.selectedId.value).toBeNull()
    expect(editor.currentCrop.value).toBe(0.5)
    expect(editor.selectClip('clip_gone')).toBeNull()
  })
})

describe('opening a file', () => {
  test('forgets the clips, the selection, the mark-in, the error and the times', () => {
    const editor = editorAt()
    editor.currentTime.value = 1
    editor.setMarkIn()
    editor.currentTime.value = 2
    editor.setMarkOut()
    editor.setMarkIn()
    editor.error.value = 'x'
    editor.openFile('C:\\clips\\Other.mov', 'asset://localhost/y')
    expect(editor.clips.value).toEqual([])
    expect(editor.selectedId.value).toBeNull()
    expect(editor.markIn.value).toBeNull()
    expect(editor.error.value).toBe('')
    expect(editor.currentTime.value).toBe(0)
    expect(editor.duration.value).toBe(0)
    expect(editor.fileName.value).toBe('Other.mov')
  })

  test.each([
    { name: 'a 9:16 video', args: [30, 1080, 1920], duration: 30, aspect: 9 / 16 },
    { name: 'an unknown duration', args: [Number.NaN, 1280, 720], duration: 0, aspect: 16 / 9 },
    { name: 'an endless stream', args: [Number.POSITIVE_INFINITY, 0, 0], duration: 0, aspect: 16 / 9 },
  ])('metadata of $name', ({ args, duration, aspect }) => {
    const editor = useClipEditor()
    editor.readMetadata(args[0], args[1], args[2])
    expect(editor.duration.value).toBe(duration)
    expect(editor.aspect.value).toBeCloseTo(aspect, 10)
  })

  test('seeking clamps to the video', () => {
    const editor = editorAt()
    expect([editor.clampTime(-1), editor.clampTime(50), editor.clampTime(500), editor.clampTime(Number.NaN)]).toEqual([0, 50, 120, 0])
  })
})
