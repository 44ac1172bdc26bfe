import { describe, expect, it } from 'vitest'
import { FbRpcError } from './errors'
import { FrameType, decodeErrorResponse, decodeMessage, encodeErrorResponse, encodeMessage } from './frame'

const hex = (bytes: Uint8Array): string => Buffer.from(bytes).toString('hex')

describe('frames', () => {
  it('lays out the header little-endian, with reserved 0, followed by the body', () => {
    const frame = encodeMessage(FrameType.Response, 0x01020304, 0x0a0b, new Uint8Array([0xaa, 0xbb, 0xcc]))
    expect(hex(frame)).toBe('02' + '00' + '0b0a' + '04030201' + '03000000' + 'aabbcc')
  })

  it('copies the body, so a reused source buffer cannot change a frame already made', () => {
    const body = new Uint8Array([1, 2, 3])
    const frame = encodeMessage(FrameType.Request, 1, 2, body)
    body.fill(9)
    expect([...frame.subarray(12)]).toEqual([1, 2, 3])
  })

  it('reads back what it writes, up to the largest ids and methods', () => {
    const body = new Uint8Array(300).map((_, index) => index & 0xff)
    const frame = encodeMessage(FrameType.Notification, 0xffffffff, 0xffff, body)
    const message = decodeMessage(frame)
    expect(message).toMatchObject({ type: 1, id: 0xffffffff, method: 0xffff })
    expect(message.body).toEqual(body)
  })

  it('keeps only the declared body and ignores bytes beyond it', () => {
    const frame = new Uint8Array([...encodeMessage(FrameType.Request, 7, 8, new Uint8Array([1, 2])), 3, 4, 5])
    expect([...decodeMessage(frame).body]).toEqual([1, 2])
  })

  it('reads the type byte as it came, known or not, and ignores the reserved byte', () => {
    const frame = encodeMessage(FrameType.Request, 1, 1, new Uint8Array(0))
    frame[0] = 7
    frame[1] = 0xff
    expect(decodeMessage(frame)).toMatchObject({ type: 7, id: 1, method: 1 })
  })

  it.each([
    { name: 'empty', frame: new Uint8Array(0), detail: 'Message too short' },
    { name: 'nine bytes', frame: new Uint8Array(9), detail: 'Message too short' },
    {
      name: 'header announcing 10 body bytes followed by 5',
      frame: new Uint8Array([...encodeMessage(FrameType.Request, 1, 1, new Uint8Array(10)).subarray(0, 17)]),
      detail: 'Incomplete message',
    },
    {
      name: 'body length beyond 2^31',
      frame: new Uint8Array([0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80]),
      detail: 'Incomplete message',
    },
  ])('rejects a frame cut short: $name', ({ frame, detail }) => {
    let thrown: unknown
    try {
      decodeMessage(frame)
    } catch (error) {
      thrown = error
    }
    expect(thrown).toBeInstanceOf(FbRpcError)
    expect(thrown).toMatchObject({ code: 1000, message: 'Failed to parse message', id: -1, errorMessage: detail })
  })

  it('works on a view into a larger buffer', () => {
    const frame = encodeMessage(FrameType.Error, 5, 0, new Uint8Array([1, 2, 3, 4]))
    const larger = new Uint8Array(frame.length + 8)
    larger.set(frame, 8)
    expect(decodeMessage(larger.subarray(8))).toMatchObject({ type: 3, id: 5, method: 0 })
  })
})

describe('error frames', () => {
  it('writes type 3, method 0, the request id, the signed code and the UTF-8 message', () => {
    const frame = encodeErrorResponse(0x10, -2, 'é!')
    expect(hex(frame)).toBe('03' + '00' + '0000' + '10000000' + '07000000' + 'feffffff' + 'c3a921')
  })

  it.each([
    { name: 'code and message', body: [0xef, 0x03, 0, 0, 0x6f, 0x6b], code: 1007, message: 'ok' },
    { name: 'code alone', body: [0xe8, 0x03, 0, 0], code: 1000, message: '' },
    { name: 'negative code', body: [0xff, 0xff, 0xff, 0xff, 0x21], code: -1, message: '!' },
    { name: 'three bytes, the missing one zero', body: [0xe9, 0x03, 0x01], code: 0x103e9, message: '' },
    { name: 'empty body', body: [], code: 0, message: '' },
  ])('reads $name', ({ body, code, message }) => {
    expect(decodeErrorResponse(new Uint8Array(body))).toEqual({ code, message })
  })

  it('reads back a long message that runs to the end of the body', () => {
    const message = 'x'.repeat(70000) + ' — done'
    const { body } = decodeMessage(encodeErrorResponse(1, 1004, message))
    expect(decodeErrorResponse(body)).toEqual({ code: 1004, message })
  })
})
