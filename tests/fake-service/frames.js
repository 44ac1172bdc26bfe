// The media-server side of the frame format: a 12-byte little-endian header (type, reserved, method,
// request id, body length) followed by the body. Written apart from the page's engine on purpose, so the
// two ends check each other.

export const FrameType = Object.freeze({ Request: 0, Notification: 1, Response: 2, Error: 3 })

export const HEADER_SIZE = 12
export const UNPARSED_REQUEST_ID = 0xffffffff

export const ErrorCode = Object.freeze({
  PARSE_ERROR: 1000,
  INVALID_REQUEST: 1001,
  METHOD_NOT_FOUND: 1002,
  APPLICATION_ERROR: 1007,
})

/** @returns {Buffer} */
export function encodeFrame(type, id, method, body = new Uint8Array(0)) {
  const frame = Buffer.alloc(HEADER_SIZE + body.length)
  frame.writeUInt8(type, 0)
  frame.writeUInt16LE(method, 2)
  frame.writeUInt32LE(id >>> 0, 4)
  frame.writeUInt32LE(body.length, 8)
  frame.set(body, HEADER_SIZE)
  return frame
}

/** @returns {{type: number, method: number, id: number, body: Uint8Array} | null} null when cut short */
export function decodeFrame(bytes) {
  const frame = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  if (frame.length < HEADER_SIZE) {
    return null
  }
  const bodyLength = frame.readUInt32LE(8)
  if (frame.length - HEADER_SIZE < bodyLength) {
    return null
  }
  return {
    type: frame.readUInt8(0),
    method: frame.readUInt16LE(2),
    id: frame.readUInt32LE(4),
    body: new Uint8Array(frame.subarray(HEADER_SIZE, HEADER_SIZE + bodyLength)),
  }
}

export function encodeErrorFrame(id, code, message) {
  const text = Buffer.from(message, 'utf8')
  const body = Buffer.alloc(4 + text.length)
  body.writeInt32LE(code, 0)
  text.copy(body, 4)
  return encodeFrame(FrameType.Error, id, 0, body)
}

export function decodeErrorBody(body) {
  const padded = Buffer.alloc(Math.max(4, body.length))
  padded.set(body)
  return { code: padded.readInt32LE(0), message: padded.subarray(4).toString('utf8') }
}
