// Mutated frames thrown at the engine: whatever arrives, it neither throws nor answers more than once,
// and every answer is itself a well-formed frame. Deterministic (seeded), bounded.
import { describe, expect, it } from 'vitest'
import { FbRpc } from './fb-rpc'
import { FrameType, decodeMessage } from './frame'
import {
  ChatDeletedRequestT,
  ChatMessageRequestT,
  CreateProducerPlainTransportResponseT,
  Method,
  StartStreamRequestT,
  ViewerCountRequestT,
} from './generated'
import { methodMap } from './tables'
import { captureSent, notificationFrame, requestFrame, settle } from './test-support'

const ROUNDS = 4000

function seededRandom(seed: number): () => number {
  let state = seed >>> 0
  return () => {
    state = (state + 0x6d2b79f5) >>> 0
    let t = state
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

describe('the engine under mutated frames', () => {
  it('answers each frame at most once, with a well-formed frame, and never throws', async () => {
    const random = seededRandom(0x5eed)
    const pick = (n: number): number => Math.floor(random() * n)
    const seeds = [
      requestFrame(Method.ChatMessage, 1, new ChatMessageRequestT(5n, 6, 'Ann', 'hello', 7n)),
      requestFrame(Method.ChatDeleted, 2, new ChatDeletedRequestT([1n, 2n, 3n])),
      requestFrame(Method.ViewerCount, 3, new ViewerCountRequestT(9)),
      requestFrame(Method.StartStream, 4, new StartStreamRequestT('r', 'private', 'Bo')),
      requestFrame(Method.CreateProducerPlainTransport, 5, new CreateProducerPlainTransportResponseT('a', 'b', 1, 2)),
      notificationFrame(Method.ChatMessage, new ChatMessageRequestT(1n, 1, 'x', 'y', 1n)),
    ]
    const rpc = new FbRpc(methodMap)
    const sent = captureSent(rpc)
    const readEverything = (request: { unpack(): unknown }): void => {
      request.unpack()
    }
    rpc.registerHandler(Method.ChatMessage, readEverything)
    rpc.registerHandler(Method.ChatDeleted, readEverything)
    rpc.registerHandler(Method.ViewerCount, readEverything)
    rpc.registerHandler(Method.StartStream, readEverything)
    rpc.registerHandler(Method.CreateProducerPlainTransport, () => new CreateProducerPlainTransportResponseT('t'))

    for (let round = 0; round < ROUNDS; round += 1) {
      const frame = seeds[pick(seeds.length)].slice()
      const mutations = 1 + pick(4)
      for (let m = 0; m < mutations; m += 1) {
        frame[pick(frame.length)] = pick(256)
      }
      const cut = random() < 0.2 ? frame.subarray(0, pick(frame.length)) : frame
      const before = sent.length
      expect(() => rpc.fromTransport(cut)).not.toThrow()
      await settle()
      expect(sent.length - before).toBeLessThanOrEqual(1)
      for (const { frame: answer } of sent.slice(before)) {
        const message = decodeMessage(answer)
        expect([FrameType.Response, FrameType.Error]).toContain(message.type)
      }
    }
  })
})
