import * as flatbuffers from 'flatbuffers'

/**
 * A read-only byte buffer whose every read must lie inside the received body. The runtime's own buffer
 * reads past the end as zeros or garbage; this one throws, so a malformed body fails where it is read
 * instead of yielding made-up fields.
 */
export class BoundedByteBuffer extends flatbuffers.ByteBuffer {
  override readUint8(offset: number): number {
    this.check(offset, 1)
    return super.readUint8(offset)
  }

  override readUint16(offset: number): number {
    this.check(offset, 2)
    return super.readUint16(offset)
  }

  override readInt32(offset: number): number {
    this.check(offset, 4)
    return super.readInt32(offset)
  }

  override __string(offset: number, encoding?: flatbuffers.Encoding): string | Uint8Array {
    const start = offset + this.readInt32(offset)
    const length = this.readInt32(start)
    if (length < 0) {
      throw new RangeError(`string at offset ${start} has a negative length`)
    }
    this.check(start + 4, length)
    return super.__string(offset, encoding)
  }

  override __vector_len(offset: number): number {
    const start = offset + this.readInt32(offset)
    const length = this.readInt32(start)
    if (length < 0) {
      throw new RangeError(`vector at offset ${start} has a negative length`)
    }
    return length
  }

  private check(offset: number, size: number): void {
    if (!Number.isInteger(offset) || offset < 0 || offset + size > this.capacity()) {
      throw new RangeError(`read of ${size} bytes at offset ${offset} lies outside the ${this.capacity()}-byte body`)
    }
  }
}
