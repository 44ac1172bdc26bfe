// The live preview's picture: each new Base64 JPEG text is decoded once, away from the page's own work, at the
// size it is shown, and handed to the canvas as a finished bitmap in the page's next frame. Shown through an
// image element instead, a 1920 x 1080 picture fifteen times a second would be kept decoded at full size and
// scaled down again on every paint. A text equal to the one shown is not decoded again; texts that arrive while
// one is being decoded replace each other, so only the newest is decoded next.
import { jpegDataUrl } from '../screenPlaceholder'

export interface Size {
  width: number
  height: number
}

// What a decoder gives: a bitmap of the asked size that the canvas takes over (or closes when not shown).
export interface DecodedPicture extends Size {
  close(): void
}

// Decodes the JPEG text at the size `sizeFor` picks from the picture's own size.
export type PictureDecoder = (base64: string, sizeFor: (natural: Size) => Size) => Promise<DecodedPicture>

// The largest size of the picture's aspect that fits inside the box (letterboxed), in whole device pixels,
// never larger than the picture itself: a picture is not decoded bigger than it was sent.
export function containedSize(picture: Size, box: Size): Size {
  if (picture.width <= 0 || picture.height <= 0) return { width: 0, height: 0 }
  if (box.width <= 0 || box.height <= 0) return { width: picture.width, height: picture.height }
  const scale = Math.min(box.width / picture.width, box.height / picture.height, 1)
  return {
    width: Math.max(1, Math.round(picture.width * scale)),
    height: Math.max(1, Math.round(picture.height * scale)),
  }
}

export interface PictureShower {
  // The text to show next (empty: nothing new to show; the last picture stays).
  show(base64: string): void
  // The box changed size: the shown text is decoded again at the new size.
  resized(): void
  dispose(): void
}

export interface PictureShowerParts {
  decode: PictureDecoder
  // The box the picture is shown in, in device pixels.
  box: () => Size
  // Takes the decoded picture over (the canvas owns it from then on).
  draw: (picture: DecodedPicture) => void
  // Runs the callback in the page's next frame (requestAnimationFrame). A picture handed to the canvas there is
  // painted with the frame the page draws anyway; handed over when its decode ends, it makes the engine draw a
  // frame of its own, running every frame loop of the page once more: up to 15 frames a second more than the
  // screen's.
  nextFrame: (callback: () => void) => void
}

export function createPictureShower(parts: PictureShowerParts): PictureShower {
  let wanted = ''
  // The text whose picture was drawn last, and the box it was decoded for.
  let drawn = ''
  let drawnFor: Size | null = null
  let busy = false
  let disposed = false
  // A decoded picture waiting for its frame.
  let waiting: DecodedPicture | null = null

  const sameSize = (a: Size | null, b: Size) => !!a && a.width === b.width && a.height === b.height

  // Hands the picture to the canvas in the next frame; resolves once it is drawn, or let go of when the view went
  // away meanwhile.
  function drawInNextFrame(picture: DecodedPicture): Promise<void> {
    if (disposed) {
      picture.close()
      return Promise.resolve()
    }
    waiting = picture
    return new Promise((done) =>
      parts.nextFrame(() => {
        const shown = waiting
        waiting = null
        try {
          if (shown) parts.draw(shown)
        } finally {
          done()
        }
      }),
    )
  }

  // One decode at a time, its picture drawn before the next begins; then the newest text (if another arrived
  // meanwhile) is decoded next.
  function pump(): void {
    if (busy || disposed || !wanted) return
    const box = parts.box()
    if (wanted === drawn && sameSize(drawnFor, box)) return
    const text = wanted
    busy = true
    parts
      .decode(text, (natural) => containedSize(natural, box))
      .then(
        (picture) =>
          drawInNextFrame(picture).then(() => {
            drawn = text
            drawnFor = box
          }),
        () => {
          // A text that cannot be decoded is passed over; the last picture stays.
          drawn = text
          drawnFor = box
        },
      )
      .finally(() => {
        busy = false
        pump()
      })
  }

  return {
    show(base64: string) {
      if (!base64) return
      wanted = base64
      pump()
    },
    resized() {
      pump()
    },
    dispose() {
      disposed = true
      wanted = ''
      waiting?.close()
      waiting = null
    },
  }
}

// The web view's decoder: the image element decodes the data address on the engine's decoding threads
// (decode() waits for that without holding up the page), then one scaling into a bitmap of the shown size.
// The element lets go of its picture as soon as the bitmap exists.
export const decodeJpegPicture: PictureDecoder = async (base64, sizeFor) => {
  const image = new Image()
  image.decoding = 'async'
  image.src = jpegDataUrl(base64)
  try {
    await image.decode()
    const size = sizeFor({ width: image.naturalWidth, height: image.naturalHeight })
    return await createImageBitmap(image, { resizeWidth: size.width, resizeHeight: size.height, resizeQuality: 'medium' })
  } finally {
    image.removeAttribute('src')
  }
}
