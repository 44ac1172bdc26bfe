// In a file of its own: the page-wide counter must be untouched when the first test runs.
import { describe, expect, it } from 'vitest'
import { FbRpc, RequestIdCounter } from './fb-rpc'
import { decodeMessage } from './frame'
import { Method, ProduceRequestT } from './generated'
import { methodMap } from './tables'
import { captureSent } from './test-support'

describe('request ids', () => {
  it('are counted page-wide from 1, so a second engine goes on where the first stopped', () => {
    const first = new FbRpc(methodMap)
    const second = new FbRpc(methodMap)
    const sentByFirst = captureSent(first)
    const sentBySecond = captureSent(second)
    const ask = (rpc: FbRpc<typeof methodMap>): void => {
      rpc.request(Method.Produce, new ProduceRequestT('video')).catch(() => undefined)
    }
    ask(first)
    ask(second)
    ask(first)
    expect(sentByFirst.map((s) => decodeMessage(s.frame).id)).toEqual([1, 3])
    expect(sentBySecond.map((s) => decodeMessage(s.frame).id)).toEqual([2])
    first.clean('test over')
    second.clean('test over')
  })

  it('wrap around after 4294967295 to 0', () => {
    const counter = new RequestIdCounter(0xfffffffe)
    expect([counter.next(), counter.next(), counter.next()]).toEqual([0xffffffff, 0, 1])
  })
})
