import { describe, expect, it } from 'vitest'
import { containedSize, createPictureShower, type DecodedPicture, type Size } from './livePicture'

describe('containedSize', () => {
  it.each([
    ['a 16:9 picture in a wider box', { width: 1920, height: 1080 }, { width: 1200, height: 450 }, { width: 800, height: 450 }],
    ['a 16:9 picture in a taller box', { width: 1920, height: 1080 }, { width: 640, height: 600 }, { width: 640, height: 360 }],
    ['a box larger than the picture', { width: 1920, height: 1080 }, { width: 3840, height: 2160 }, { width: 1920, height: 1080 }],
    ['a box not laid out yet', { width: 1920, height: 1080 }, { width: 0, height: 0 }, { width: 1920, height: 1080 }],
    ['a sliver of a box', { width: 1920, height: 1080 }, { width: 1, height: 600 }, { width: 1, height: 1 }],
    ['a picture without a size', { width: 0, height: 1080 }, { width: 640, height: 360 }, { width: 0, height: 0 }],
  ])('%s', (_name, picture, box, expected) => {
    expect(containedSize(picture, box)).toEqual(expected)
  })
})

// A decoder whose decodes the test ends one by one, recording what was asked.
function fakeDecoder() {
  const asked: { text: string; size: Size; end: (ok: boolean) => void }[] = []
  const closed: string[] = []
  const decode = (text: string, sizeFor: (natural: Size) => Size) =>
    new Promise<DecodedPicture>((resolve, reject) => {
      const size = sizeFor({ width: 1920, height: 1080 })
      asked.push({
        text,
        size,
        end: (ok) => (ok ? resolve({ ...size, close: () => closed.push(text) }) : reject(new Error('not a JPEG'))),
      })
    })
  return { asked, closed, decode }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

function setUp() {
  const decoder = fakeDecoder()
  let box: Size = { width: 960, height: 600 }
  const drawn: string[] = []
  const sizes = new Map<DecodedPicture, string>()
  // The page's frames, run when the test says.
  const frames: (() => void)[] = []
  const shower = createPictureShower({
    decode: (text, sizeFor) =>
      decoder.decode(text, sizeFor).then((picture) => {
        sizes.set(picture, text)
        return picture
      }),
    box: () => box,
    draw: (picture) => drawn.push(`${sizes.get(picture)} ${picture.width}x${picture.height}`),
    nextFrame: (callback) => frames.push(callback),
  })
  // Lets the ended decodes hand their pictures on, then runs the page's next frame.
  const frame = async () => {
    await settle()
    for (const callback of frames.splice(0)) callback()
    await settle()
  }
  return { decoder, drawn, frames, frame, shower, setBox: (next: Size) => (box = next) }
}

describe('the live picture', () => {
  it('decodes each new text once at the shown size and passes over a text equal to the shown one', async () => {
    const { decoder, drawn, frame, shower } = setUp()
    shower.show('A')
    decoder.asked[0].end(true)
    await frame()
    shower.show('A')
    shower.show('')
    await frame()
    expect(decoder.asked.map((a) => a.text)).toEqual(['A'])
    expect(decoder.asked[0].size).toEqual({ width: 960, height: 540 })
    expect(drawn).toEqual(['A 960x540'])
  })

  it('keeps one decode at a time and decodes only the newest text that arrived meanwhile', async () => {
    const { decoder, drawn, frame, shower } = setUp()
    shower.show('A')
    shower.show('B')
    shower.show('C')
    expect(decoder.asked.map((a) => a.text)).toEqual(['A'])
    decoder.asked[0].end(true)
    await frame()
    expect(decoder.asked.map((a) => a.text)).toEqual(['A', 'C'])
    decoder.asked[1].end(true)
    await frame()
    expect(drawn).toEqual(['A 960x540', 'C 960x540'])
  })

  it('passes over a text that cannot be decoded and goes on with the next', async () => {
    const { decoder, drawn, frame, shower } = setUp()
    shower.show('A')
    decoder.asked[0].end(true)
    await frame()
    shower.show('broken')
    decoder.asked[1].end(false)
    await frame()
    shower.show('broken')
    shower.show('B')
    decoder.asked[2].end(true)
    await frame()
    expect(decoder.asked.map((a) => a.text)).toEqual(['A', 'broken', 'B'])
    expect(drawn).toEqual(['A 960x540', 'B 960x540'])
  })

  it('decodes the shown text again when the box changes size, and not when it keeps it', async () => {
    const { decoder, drawn, frame, shower, setBox } = setUp()
    shower.show('A')
    decoder.asked[0].end(true)
    await frame()
    shower.resized()
    setBox({ width: 1920, height: 1080 })
    shower.resized()
    decoder.asked[1].end(true)
    await frame()
    expect(drawn).toEqual(['A 960x540', 'A 1920x1080'])
  })

  it('hands each picture to the canvas in the next frame, and decodes the next text only after it is drawn', async () => {
    const { decoder, drawn, frames, frame, shower } = setUp()
    shower.show('A')
    decoder.asked[0].end(true)
    shower.show('B')
    await settle()
    expect(drawn).toEqual([])
    expect(frames).toHaveLength(1)
    expect(decoder.asked.map((a) => a.text)).toEqual(['A'])
    await frame()
    expect(drawn).toEqual(['A 960x540'])
    expect(decoder.asked.map((a) => a.text)).toEqual(['A', 'B'])
  })

  it('closes a picture still waiting for its frame when the view goes away, and draws nothing', async () => {
    const { decoder, drawn, frame, shower } = setUp()
    shower.show('A')
    decoder.asked[0].end(true)
    await settle()
    shower.dispose()
    expect(decoder.closed).toEqual(['A'])
    await frame()
    expect(drawn).toEqual([])
  })

  it('closes a picture whose decode ends after the view went away, and decodes nothing more', async () => {
    const { decoder, drawn, frame, shower } = setUp()
    shower.show('A')
    shower.show('B')
    shower.dispose()
    decoder.asked[0].end(true)
    await frame()
    shower.show('C')
    expect(drawn).toEqual([])
    expect(decoder.closed).toEqual(['A'])
    expect(decoder.asked.map((a) => a.text)).toEqual(['A'])
  })
})
