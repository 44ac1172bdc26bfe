// Helpers shared by the RPC tests (not part of the page's bundle: only tests import this file).
import * as flatbuffers from 'flatbuffers'
import type { FbRpc } from './fb-rpc'
import { FrameType, encodeMessage } from './frame'
import type { MethodMap, Packable } from './tables'

export interface SentFrame {
  frame: Uint8Array
  appData: unknown
}

/** Records every frame an engine sends. */
export function captureSent<S extends MethodMap>(rpc: FbRpc<S>): SentFrame[] {
  const sent: SentFrame[] = []
  rpc.registerToTransportCallback((frame, appData) => sent.push({ frame: frame.slice(), appData }))
  return sent
}

/** Joins two engines back to back, as the two ends of one socket. */
export function link<A extends MethodMap, B extends MethodMap>(a: FbRpc<A>, b: FbRpc<B>): void {
  a.registerToTransportCallback((frame) => b.fromTransport(frame))
  b.registerToTransportCallback((frame) => a.fromTransport(frame))
}

/** Packs a table value with a builder of its own. */
export function packed(value: Packable): Uint8Array {
  const builder = new flatbuffers.Builder(64)
  builder.finish(value.pack(builder))
  return builder.asUint8Array().slice()
}

export function requestFrame(method: number, id: number, value: Packable): Uint8Array {
  return encodeMessage(FrameType.Request, id, method, packed(value))
}

export function notificationFrame(method: number, value: Packable): Uint8Array {
  return encodeMessage(FrameType.Notification, 0, method, packed(value))
}

/** Lets promise callbacks queued so far run. */
export async function settle(): Promise<void> {
  for (let round = 0; round < 5; round += 1) {
    await Promise.resolve()
  }
}

/**
 * Whether a root table's field `id` is present in the buffer, read from the raw vtable
 * (independently of the runtime): the vtable holds its own size, the table size, then one slot per field.
 */
export function fieldPresent(buffer: Uint8Array, id: number): boolean {
  const view = new DataView(buffer.buffer, buffer.byteOffset, buffer.byteLength)
  const table = view.getUint32(0, true)
  const vtable = table - view.getInt32(table, true)
  const vtableSize = view.getUint16(vtable, true)
  const slot = 4 + 2 * id
  return slot < vtableSize && view.getUint16(vtable + slot, true) !== 0
}
