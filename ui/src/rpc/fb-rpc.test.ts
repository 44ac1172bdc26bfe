import { afterEach, describe, expect, it, vi } from 'vitest'
import { FbRpcError } from './errors'
import { FbRpc } from './fb-rpc'
import { FrameType, decodeErrorResponse, decodeMessage, encodeErrorResponse, encodeMessage } from './frame'
import {
  ChatMessageRequestT,
  CreateProducerPlainTransportRequestT,
  CreateProducerPlainTransportResponseT,
  Method,
  ProduceRequestT,
  ProduceResponseT,
  ProducerClosedRequestT,
  StartStreamRequestT,
  ViewerCountRequestT,
} from './generated'
import { Tables, methodMap } from './tables'
import { captureSent, link, notificationFrame, packed, requestFrame, settle } from './test-support'

const hex = (bytes: Uint8Array): string => Buffer.from(bytes).toString('hex')

function errorOf(frame: Uint8Array): { id: number; code: number; message: string } {
  const message = decodeMessage(frame)
  expect(message.type).toBe(FrameType.Error)
  expect(message.method).toBe(0)
  return { id: message.id, ...decodeErrorResponse(message.body) }
}

/** A request of the page's kind, answered by nobody: resolves to how it ended. */
async function outcome<T>(promise: Promise<T>): Promise<{ value?: T; error?: FbRpcError }> {
  try {
    return { value: await promise }
  } catch (error) {
    expect(error).toBeInstanceOf(FbRpcError)
    return { error: error as FbRpcError }
  }
}

afterEach(() => {
  vi.useRealTimers()
})

describe('frames that cannot be parsed', () => {
  it('answers a 9-byte message with the 39-byte parse error frame', () => {
    const rpc = new FbRpc(methodMap)
    const sent = captureSent(rpc)
    rpc.fromTransport(new Uint8Array(9))
    expect(sent).toHaveLength(1)
    expect(sent[0].frame.length).toBe(39)
    expect(hex(sent[0].frame)).toBe(
      '03' + '00' + '0000' + 'ffffffff' + '1b000000' + 'e8030000' + Buffer.from('Failed to parse message').toString('hex'),
    )
  })

  it('answers a header announcing 10 body bytes followed by 5 the same way', () => {
    const rpc = new FbRpc(methodMap)
    const sent = captureSent(rpc)
    const frame = encodeMessage(FrameType.Request, 3, Method.ViewerCount, new Uint8Array(10)).subarray(0, 17)
    rpc.fromTransport(frame)
    expect(sent.map((s) => errorOf(s.frame))).toEqual([
      { id: 0xffffffff, code: 1000, message: 'Failed to parse message' },
    ])
  })

  it('handles a header announcing 5 bytes followed by 10 with the first 5', async () => {
    const rpc = new FbRpc(methodMap)
    const sent = captureSent(rpc)
    const answer = outcome(rpc.request(Method.Produce, new ProduceRequestT('video')))
    const { id } = decodeMessage(sent[0].frame)
    // Code 1007 and the message "x", then five bytes that are not part of the body.
    const frame = encodeErrorResponse(id, 1007, 'xyzzy!')
    frame.set([5, 0, 0, 0], 8)
    rpc.fromTransport(frame)
    expect((await answer).error).toMatchObject({ code: 1007, message: 'x', id })
  })

  it('ignores a frame of type 7 without an answer and leaves pending requests alone', async () => {
    const rpc = new FbRpc(methodMap)
    const sent = captureSent(rpc)
    const answer = rpc.request(Method.Produce, new ProduceRequestT('video'))
    const { id } = decodeMessage(sent[0].frame)
    const strange = encodeMessage(FrameType.Response, id, Method.Produce, new Uint8Array(0))
    strange[0] = 7
    rpc.fromTransport(strange)
    expect(sent).toHaveLength(1)
    rpc.fromTransport(encodeMessage(FrameType.Response, id, Method.Produce, new Uint8Array(0)))
    await expect(answer).resolves.toBeUndefined()
  })
})

describe('requests and notifications received', () => {
  it('answers a request for a method without a handler with 1002 and its id; drops the notification', () => {
    const rpc = new FbRpc(methodMap)
    const sent = captureSent(rpc)
    rpc.registerHandler(Method.ViewerCount, () => undefined)
    rpc.fromTransport(requestFrame(Method.StartStream, 41, new StartStreamRequestT('r1', null, 'Ann')))
    rpc.fromTransport(encodeMessage(FrameType.Request, 42, Method.ViewerJoined, new Uint8Array(0)))
    rpc.fromTransport(notificationFrame(Method.StartStream, new StartStreamRequestT('r2')))
    expect(sent.map((s) => errorOf(s.frame))).toEqual([
      { id: 41, code: 1002, message: 'Method not found' },
      { id: 42, code: 1002, message: 'Method not found' },
    ])
  })

  it('refuses to register a handler for a method that has no tables', () => {
    const rpc = new FbRpc(methodMap)
    const unknownMethod = Method.ResumeSession as number as Method.ViewerCount
    expect(() => rpc.registerHandler(unknownMethod, () => undefined)).toThrow(/not in the method map/)
  })

  it('hands the handler a read accessor of the request and the context value, and echoes the context', () => {
    const rpc = new FbRpc(methodMap)
    const sent = captureSent(rpc)
    const seen: Array<{ name: string | null; id: bigint; appData: unknown }> = []
    rpc.registerHandler(Method.ChatMessage, (request, appData) => {
      seen.push({ name: request.name(), id: request.id(), appData })
    })
    const value = new ChatMessageRequestT(18446744073709551615n, 7, 'Ann', 'hi', 1700000000000n)
    rpc.fromTransport(requestFrame(Method.ChatMessage, 9, value), 'socket-a')
    expect(seen).toEqual([{ name: 'Ann', id: 18446744073709551615n, appData: 'socket-a' }])
    expect(sent).toHaveLength(1)
    expect(sent[0].appData).toBe('socket-a')
  })

  it('reads a zero-length body as the table with every field absent', () => {
    const rpc = new FbRpc(methodMap)
    const sent = captureSent(rpc)
    const seen: Array<[number, bigint, string | null]> = []
    rpc.registerHandler(Method.ChatMessage, (request) => {
      seen.push([request.userId(), request.sentAt(), request.body()])
    })
    rpc.fromTransport(encodeMessage(FrameType.Request, 5, Method.ChatMessage, new Uint8Array(0)))
    expect(seen).toEqual([[0, 0n, null]])
    expect(hex(sent[0].frame)).toBe('02000f00' + '05000000' + '00000000')
  })

  it('answers a body that is not the table with 1001 and the reason; drops such a notification', () => {
    const rpc = new FbRpc(methodMap)
    const sent = captureSent(rpc)
    const handler = vi.fn()
    rpc.registerHandler(Method.ChatMessage, handler)
    // A name string whose length runs far past the body.
    const body = packed(new ChatMessageRequestT(1n, 2, 'Ann', null, 3n))
    const nameLengthAt = body.length - 8
    expect([...body.subarray(nameLengthAt, nameLengthAt + 4)]).toEqual([3, 0, 0, 0])
    body.set([0xff, 0xff, 0, 0], nameLengthAt)
    rpc.fromTransport(encodeMessage(FrameType.Request, 6, Method.ChatMessage, body))
    rpc.fromTransport(encodeMessage(FrameType.Notification, 0, Method.ChatMessage, body))
    expect(handler).not.toHaveBeenCalled()
    expect(sent).toHaveLength(1)
    const error = errorOf(sent[0].frame)
    expect(error).toMatchObject({ id: 6, code: 1001 })
    expect(error.message).toMatch(/^Cannot read ChatMessageRequest: /)
  })

  describe('guards', () => {
    it.each([
      { name: 'an Error', thrown: new Error('not yours'), text: 'Error: not yours' },
      { name: 'a TypeError', thrown: new TypeError('bad kind'), text: 'TypeError: bad kind' },
      { name: 'a string', thrown: 'no access', text: 'no access' },
      { name: 'a number', thrown: 42, text: '42' },
      { name: 'an object without a text form', thrown: Object.create(null) as object, text: '[object Object]' },
    ])('answer the thrown value ($name) in full with 1006, and the handler does not run', ({ thrown, text }) => {
      const rpc = new FbRpc(methodMap)
      const sent = captureSent(rpc)
      const handler = vi.fn()
      rpc.registerHandler(Method.ViewerCount, handler).addRequestGuard(() => {
        throw thrown
      })
      rpc.fromTransport(requestFrame(Method.ViewerCount, 77, new ViewerCountRequestT(3)))
      expect(handler).not.toHaveBeenCalled()
      expect(sent.map((s) => errorOf(s.frame))).toEqual([{ id: 77, code: 1006, message: text }])
    })

    it('run in the order added with their own arguments, and the first that throws ends the handling', () => {
      const rpc = new FbRpc(methodMap)
      const sent = captureSent(rpc)
      const calls: string[] = []
      const handler = vi.fn()
      rpc
        .registerHandler(Method.ViewerCount, handler)
        .addGuard((request, appData) => calls.push(`both ${request.count()} ${String(appData)}`))
        .addRequestGuard((...args: unknown[]) => calls.push(`request ${args.length}`))
        .addAppDataGuard((appData) => calls.push(`appData ${String(appData)}`))
        .addAppDataGuard((appData) => {
          if (appData === 'stranger') {
            throw new Error('stranger')
          }
        })
        .addRequestGuard(() => calls.push('after the failing one'))

      rpc.fromTransport(requestFrame(Method.ViewerCount, 1, new ViewerCountRequestT(5)), 'stranger')
      expect(calls).toEqual(['both 5 stranger', 'request 1', 'appData stranger'])
      expect(handler).not.toHaveBeenCalled()
      expect(errorOf(sent[0].frame)).toEqual({ id: 1, code: 1006, message: 'Error: stranger' })

      rpc.fromTransport(requestFrame(Method.ViewerCount, 2, new ViewerCountRequestT(5)), 'friend')
      expect(handler).toHaveBeenCalledOnce()
    })

    it('go with their handler when it is replaced', () => {
      const rpc = new FbRpc(methodMap)
      const sent = captureSent(rpc)
      rpc.registerHandler(Method.ViewerCount, () => undefined).addRequestGuard(() => {
        throw new Error('old guard')
      })
      const handler = vi.fn()
      rpc.registerHandler(Method.ViewerCount, handler)
      rpc.fromTransport(requestFrame(Method.ViewerCount, 3, new ViewerCountRequestT(1)))
      expect(handler).toHaveBeenCalledOnce()
      expect(decodeMessage(sent[0].frame).type).toBe(FrameType.Response)
    })

    it('failing for a notification send nothing', () => {
      const rpc = new FbRpc(methodMap)
      const sent = captureSent(rpc)
      rpc.registerHandler(Method.ViewerCount, () => undefined).addRequestGuard(() => {
        throw new Error('no')
      })
      rpc.fromTransport(notificationFrame(Method.ViewerCount, new ViewerCountRequestT(1)))
      expect(sent).toHaveLength(0)
    })
  })

  describe('answers by what the handler returns', () => {
    function serve(handler: () => unknown): { rpc: FbRpc<typeof methodMap>; sent: ReturnType<typeof captureSent> } {
      const rpc = new FbRpc(methodMap)
      const sent = captureSent(rpc)
      rpc.registerHandler(Method.CreateProducerPlainTransport, handler as () => undefined)
      return { rpc, sent }
    }
    const ask = (rpc: FbRpc<typeof methodMap>, id = 12): void =>
      rpc.fromTransport(requestFrame(Method.CreateProducerPlainTransport, id, new CreateProducerPlainTransportRequestT('video')))

    it('nothing: the bare 12-byte response with the request id and method', () => {
      const { rpc, sent } = serve(() => undefined)
      ask(rpc)
      expect(hex(sent[0].frame)).toBe('02000a00' + '0c000000' + '00000000')
    })

    it('a value: a response whose body is the packed response table', () => {
      const { rpc, sent } = serve(() => new CreateProducerPlainTransportResponseT('t1', '127.0.0.1', 40000, 40001))
      ask(rpc)
      const message = decodeMessage(sent[0].frame)
      expect(message).toMatchObject({ type: FrameType.Response, id: 12, method: Method.CreateProducerPlainTransport })
      const response = Tables.CreateProducerPlainTransportResponse.read(message.body)
      expect([response.id(), response.ip(), response.port(), response.rtcpPort()]).toEqual(['t1', '127.0.0.1', 40000, 40001])
    })

    it('a value for a method without a response table: the empty response', () => {
      const rpc = new FbRpc(methodMap)
      const sent = captureSent(rpc)
      rpc.registerHandler(Method.ViewerCount, (() => new ProduceResponseT('x')) as () => unknown as () => undefined)
      rpc.fromTransport(requestFrame(Method.ViewerCount, 4, new ViewerCountRequestT(2)))
      expect(hex(sent[0].frame)).toBe('02000800' + '04000000' + '00000000')
    })

    it('a promise: answered only once it settles', async () => {
      let resolve: (value: CreateProducerPlainTransportResponseT) => void = () => undefined
      const { rpc, sent } = serve(() => new Promise((done) => (resolve = done)))
      ask(rpc)
      await settle()
      expect(sent).toHaveLength(0)
      resolve(new CreateProducerPlainTransportResponseT(null, '10.0.0.1', 1))
      await settle()
      expect(sent).toHaveLength(1)
      expect(Tables.CreateProducerPlainTransportResponse.read(decodeMessage(sent[0].frame).body).ip()).toBe('10.0.0.1')
    })

    it('a promise of nothing: the empty response', async () => {
      const { rpc, sent } = serve(async () => undefined)
      ask(rpc)
      await settle()
      expect(hex(sent[0].frame)).toBe('02000a00' + '0c000000' + '00000000')
    })

    it.each([
      { name: 'throws an Error', handler: () => { throw new RangeError('no port left') }, message: 'no port left' },
      { name: 'throws a string', handler: () => { throw 'busy' }, message: 'busy' },
      { name: 'rejects with an Error', handler: () => Promise.reject(new Error('server full')), message: 'server full' },
      { name: 'rejects with a string', handler: () => Promise.reject('later'), message: 'later' },
    ])('a handler that $name: 1007 with the message text', async ({ handler, message }) => {
      const { rpc, sent } = serve(handler)
      ask(rpc, 99)
      await settle()
      expect(sent.map((s) => errorOf(s.frame))).toEqual([{ id: 99, code: 1007, message }])
    })

    it('a failing handler of a notification: no answer, and the engine carries on', async () => {
      const rpc = new FbRpc(methodMap)
      const sent = captureSent(rpc)
      const counts: number[] = []
      rpc.registerHandler(Method.ViewerCount, (request) => {
        counts.push(request.count())
        if (request.count() === 1) {
          throw new Error('sync')
        }
        return Promise.reject(new Error('async'))
      })
      rpc.fromTransport(notificationFrame(Method.ViewerCount, new ViewerCountRequestT(1)))
      rpc.fromTransport(notificationFrame(Method.ViewerCount, new ViewerCountRequestT(2)))
      await settle()
      rpc.fromTransport(requestFrame(Method.ViewerCount, 8, new ViewerCountRequestT(3)))
      await settle()
      expect(counts).toEqual([1, 2, 3])
      expect(sent.map((s) => errorOf(s.frame))).toEqual([{ id: 8, code: 1007, message: 'async' }])
    })
  })
})

describe('requests made', () => {
  it('round-trips a request and its response between two engines', async () => {
    const page = new FbRpc(methodMap)
    const server = new FbRpc(methodMap)
    link(page, server)
    server.registerHandler(Method.Produce, (request) => new ProduceResponseT(`${request.kind()}-1`, request.access()))
    const response = await page.request(Method.Produce, new ProduceRequestT('video', '{"codecs":[]}', 'private'))
    expect([response?.id(), response?.userSession()]).toEqual(['video-1', 'private'])
  })

  it('resolves with nothing for an empty response and for a method without a response table', async () => {
    const page = new FbRpc(methodMap)
    const server = new FbRpc(methodMap)
    link(page, server)
    server.registerHandler(Method.Produce, () => undefined)
    await expect(page.request(Method.Produce, new ProduceRequestT('audio'))).resolves.toBeUndefined()

    const sent = captureSent(page)
    const answer = page.request(Method.ViewerCount, new ViewerCountRequestT(1))
    const { id } = decodeMessage(sent[0].frame)
    page.fromTransport(encodeMessage(FrameType.Response, id, Method.ViewerCount, packed(new ViewerCountRequestT(4))))
    await expect(answer).resolves.toBeUndefined()
  })

  it('rejects with the remote code and message, its request id and no detail', async () => {
    const page = new FbRpc(methodMap)
    const sent = captureSent(page)
    const answer = outcome(page.request(Method.Produce, new ProduceRequestT('video')))
    const { id } = decodeMessage(sent[0].frame)
    page.fromTransport(encodeErrorResponse(id, 4242, 'transport gone'))
    const { error } = await answer
    expect(error).toMatchObject({ name: 'FbRpcError', code: 4242, message: 'transport gone', id, errorMessage: '' })
  })

  it('rejects with 1001 and its id when the response does not decode', async () => {
    const page = new FbRpc(methodMap)
    const sent = captureSent(page)
    const answer = outcome(page.request(Method.Produce, new ProduceRequestT('video')))
    const { id } = decodeMessage(sent[0].frame)
    page.fromTransport(encodeMessage(FrameType.Response, id, Method.Produce, new Uint8Array([0xf0, 0, 0, 0, 1, 2])))
    const { error } = await answer
    expect(error).toMatchObject({ code: 1001, id })
    expect(error?.message).toMatch(/^Cannot read ProduceResponse: /)
  })

  it('ignores answers to unknown ids and answers that come twice', async () => {
    const page = new FbRpc(methodMap)
    const sent = captureSent(page)
    const answer = page.request(Method.Produce, new ProduceRequestT('video'))
    const { id } = decodeMessage(sent[0].frame)
    page.fromTransport(encodeErrorResponse(id + 1000, 1007, 'not for you'))
    page.fromTransport(encodeMessage(FrameType.Response, id, Method.Produce, packed(new ProduceResponseT('p'))))
    page.fromTransport(encodeErrorResponse(id, 1007, 'too late'))
    expect((await answer)?.id()).toBe('p')
    expect(sent).toHaveLength(1)
  })

  it('sends a notification with id 0 and an empty table that still has a body', () => {
    const page = new FbRpc(methodMap)
    const sent = captureSent(page)
    page.notify(Method.ProducerClosed, new ProducerClosedRequestT())
    const message = decodeMessage(sent[0].frame)
    expect(message).toMatchObject({ type: FrameType.Notification, id: 0, method: Method.ProducerClosed })
    expect(message.body.length).toBeGreaterThan(0)
    expect(sent[0].frame).toEqual(page.encodeNotification(Method.ProducerClosed, new ProducerClosedRequestT()))
  })

  it('passes its context value to the transport', () => {
    const page = new FbRpc(methodMap)
    const sent = captureSent(page)
    void page.request(Method.Produce, new ProduceRequestT('video'), { socket: 2 }).catch(() => undefined)
    page.notify(Method.ProducerClosed, new ProducerClosedRequestT(), 'n')
    expect(sent.map((s) => s.appData)).toEqual([{ socket: 2 }, 'n'])
    page.clean('test over')
  })

  it('encodes every body afresh in its one builder, short or long, without disturbing frames already made', async () => {
    const page = new FbRpc(methodMap, { builderInitialSize: 16 })
    const server = new FbRpc(methodMap)
    const frames: Uint8Array[] = []
    page.registerToTransportCallback((frame) => frames.push(frame))
    const long = 'ü'.repeat(50000)
    const answers = [
      page.request(Method.Produce, new ProduceRequestT('video', long, 'public')),
      page.request(Method.Produce, new ProduceRequestT('audio')),
      page.request(Method.Produce, new ProduceRequestT('', null, 'private')),
    ]
    server.registerHandler(Method.Produce, (request) => new ProduceResponseT(request.kind(), request.rtpParameters()))
    server.registerToTransportCallback((frame) => page.fromTransport(frame))
    for (const frame of frames) {
      server.fromTransport(frame)
    }
    const responses = await Promise.all(answers)
    expect(responses.map((response) => [response?.id(), response?.userSession()])).toEqual([
      ['video', long],
      ['audio', null],
      ['', null],
    ])
  })
})

describe('time-out', () => {
  const fakeClock = (): void => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'performance'] })
  }

  it('rejects an unanswered request with 1005 and id -1, no earlier than 5,000 ms and within 5,100 ms', async () => {
    fakeClock()
    const page = new FbRpc(methodMap)
    captureSent(page)
    await vi.advanceTimersByTimeAsync(30)
    let error: FbRpcError | undefined
    page.request(Method.Produce, new ProduceRequestT('video')).catch((thrown: FbRpcError) => (error = thrown))
    await vi.advanceTimersByTimeAsync(4999)
    expect(error).toBeUndefined()
    await vi.advanceTimersByTimeAsync(101)
    expect(error).toBeInstanceOf(FbRpcError)
    expect(error).toMatchObject({ code: 1005, message: 'Request has timed-out', id: -1, errorMessage: '' })
    expect(vi.getTimerCount()).toBe(0)
  })

  it('runs its timer only while a request is pending', async () => {
    fakeClock()
    const page = new FbRpc(methodMap)
    const server = new FbRpc(methodMap)
    expect(vi.getTimerCount()).toBe(0)
    link(page, server)
    let answer: (value: ProduceResponseT) => void = () => undefined
    server.registerHandler(Method.Produce, () => new Promise<ProduceResponseT>((done) => (answer = done)))
    const response = page.request(Method.Produce, new ProduceRequestT('video'))
    expect(vi.getTimerCount()).toBe(1)
    answer(new ProduceResponseT('p'))
    await expect(response).resolves.toBeTruthy()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('times out only the old requests, using the given time-out', async () => {
    fakeClock()
    const page = new FbRpc(methodMap, { requestTimeout: 1000 })
    captureSent(page)
    const failedAt: Record<string, number> = {}
    const start = performance.now()
    const track = (name: string, promise: Promise<unknown>): void => {
      promise.catch(() => (failedAt[name] = performance.now() - start))
    }
    track('first', page.request(Method.Produce, new ProduceRequestT('video')))
    await vi.advanceTimersByTimeAsync(450)
    track('second', page.request(Method.Produce, new ProduceRequestT('audio')))
    await vi.advanceTimersByTimeAsync(1000)
    expect(Object.keys(failedAt)).toEqual(['first'])
    await vi.advanceTimersByTimeAsync(200)
    expect(failedAt.first).toBeGreaterThanOrEqual(1000)
    expect(failedAt.first).toBeLessThanOrEqual(1100)
    expect(failedAt.second).toBeGreaterThanOrEqual(1450)
    expect(failedAt.second).toBeLessThanOrEqual(1550)
  })

  it('ignores a response that arrives after its request timed out', async () => {
    fakeClock()
    const page = new FbRpc(methodMap)
    const sent = captureSent(page)
    const answer = outcome(page.request(Method.Produce, new ProduceRequestT('video')))
    const { id } = decodeMessage(sent[0].frame)
    await vi.advanceTimersByTimeAsync(5100)
    page.fromTransport(encodeMessage(FrameType.Response, id, Method.Produce, packed(new ProduceResponseT('late'))))
    expect((await answer).error?.code).toBe(1005)
    expect(sent).toHaveLength(1)
  })
})

describe('clean', () => {
  it('rejects every pending request with 1004, "Internal error" and the reason as detail', async () => {
    const page = new FbRpc(methodMap)
    captureSent(page)
    const answers = [
      outcome(page.request(Method.Produce, new ProduceRequestT('video'))),
      outcome(page.request(Method.CreateProducerPlainTransport, new CreateProducerPlainTransportRequestT('audio'))),
    ]
    page.clean('destroy')
    for (const { error } of await Promise.all(answers)) {
      expect(error).toMatchObject({ code: 1004, message: 'Internal error', id: -1, errorMessage: 'destroy' })
    }
  })

  it('leaves an engine that dispatches nothing and sends nothing, and may be called again', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'performance'] })
    const page = new FbRpc(methodMap)
    const sent = captureSent(page)
    const handler = vi.fn()
    page.registerHandler(Method.ViewerCount, handler)
    void page.request(Method.Produce, new ProduceRequestT('video')).catch(() => undefined)
    page.clean('destroy')
    expect(vi.getTimerCount()).toBe(0)
    page.clean('again')

    page.fromTransport(requestFrame(Method.ViewerCount, 1, new ViewerCountRequestT(1)))
    page.fromTransport(new Uint8Array(3))
    page.notify(Method.ProducerClosed, new ProducerClosedRequestT())
    const late = outcome(page.request(Method.Produce, new ProduceRequestT('audio')))
    expect(handler).not.toHaveBeenCalled()
    expect(sent).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(5100)
    expect((await late).error?.code).toBe(1005)
  })

  it('drops the answer of a handler that settles after the engine was cleaned', async () => {
    const page = new FbRpc(methodMap)
    const sent = captureSent(page)
    let answer: () => void = () => undefined
    page.registerHandler(Method.ViewerCount, () => new Promise<void>((done) => (answer = done)))
    page.fromTransport(requestFrame(Method.ViewerCount, 1, new ViewerCountRequestT(1)))
    page.clean('WebSocket closed')
    answer()
    await settle()
    expect(sent).toHaveLength(0)
  })
})
