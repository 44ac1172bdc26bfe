import { FbRpcError, FbRpcErrorCode, FbRpcErrorMessage } from './errors'

/** Byte 0 of a frame. */
export enum FrameType {
  Request = 0,
  Notification = 1,
  Response = 2,
  Error = 3,
}

/** type (1), reserved (1), method (2), request id (4), body length (4); little-endian. */
export const FRAME_HEADER_SIZE = 12

/** The request id of the error frame that answers a frame which could not be parsed. */
export const UNPARSED_REQUEST_ID = 0xffffffff

export interface DecodedMessage {
  /** The raw type byte: any value, not only a known `FrameType`. */
  type: number
  id: number
  method: number
  /** A view of the frame's body bytes (bytes beyond the declared length are not part of it). */
  body: Uint8Array
}

export interface ErrorBody {
  code: number
  message: string
}

const utf8Encoder = new TextEncoder()
const utf8Decoder = new TextDecoder()

/** Makes a frame: the 12-byte header followed by a copy of `body`. */
export function encodeMessage(type: FrameType, id: number, method: number, body: Uint8Array): Uint8Array {
  const frame = new Uint8Array(FRAME_HEADER_SIZE + body.length)
  const header = new DataView(frame.buffer)
  header.setUint8(0, type)
  header.setUint8(1, 0)
  header.setUint16(2, method, true)
  header.setUint32(4, id >>> 0, true)
  header.setUint32(8, body.length, true)
  frame.set(body, FRAME_HEADER_SIZE)
  return frame
}

/** Reads a frame's header and body; fails with a parse error when the frame is cut short. */
export function decodeMessage(frame: Uint8Array): DecodedMessage {
  if (frame.length < FRAME_HEADER_SIZE) {
    throw parseError('Message too short')
  }
  const header = new DataView(frame.buffer, frame.byteOffset, FRAME_HEADER_SIZE)
  const bodyLength = header.getUint32(8, true)
  if (frame.length - FRAME_HEADER_SIZE < bodyLength) {
    throw parseError('Incomplete message')
  }
  return {
    type: header.getUint8(0),
    method: header.getUint16(2, true),
    id: header.getUint32(4, true),
    body: frame.subarray(FRAME_HEADER_SIZE, FRAME_HEADER_SIZE + bodyLength),
  }
}

/** An error frame: type 3, method 0, the request id, then the signed code and the UTF-8 message. */
export function encodeErrorResponse(id: number, code: number, message: string): Uint8Array {
  const text = utf8Encoder.encode(message)
  const body = new Uint8Array(4 + text.length)
  new DataView(body.buffer).setInt32(0, code, true)
  body.set(text, 4)
  return encodeMessage(FrameType.Error, id, 0, body)
}

/** Reads an error frame's body; missing code bytes count as zero and leave the message empty. */
export function decodeErrorResponse(body: Uint8Array): ErrorBody {
  const codeBytes = new Uint8Array(4)
  codeBytes.set(body.subarray(0, 4))
  return {
    code: new DataView(codeBytes.buffer).getInt32(0, true),
    message: utf8Decoder.decode(body.subarray(4)),
  }
}

function parseError(detail: string): FbRpcError {
  return new FbRpcError(FbRpcErrorCode.PARSE_ERROR, FbRpcErrorMessage.PARSE_ERROR, -1, detail)
}
