import * as flatbuffers from 'flatbuffers'
import { FbRpcError, FbRpcErrorCode, FbRpcErrorMessage, thrownMessage, thrownText } from './errors'
import {
  FrameType,
  UNPARSED_REQUEST_ID,
  decodeErrorResponse,
  decodeMessage,
  encodeErrorResponse,
  encodeMessage,
  type DecodedMessage,
} from './frame'
import type { MethodEntry, MethodMap, Packable, TableType } from './tables'

const DEFAULT_REQUEST_TIMEOUT_MS = 5000
const DEFAULT_BUILDER_INITIAL_SIZE = 256
const TIMEOUT_SWEEP_INTERVAL_MS = 100

/** Sends one frame; `appData` is the context value of the frame being answered, if any. */
export type TransportCallback = (frame: Uint8Array, appData?: unknown) => void

export interface FbRpcOptions {
  /** Milliseconds a request waits for its answer; 5,000 by default. */
  requestTimeout?: number
  /** Initial size of the engine's one builder; 256 bytes by default. */
  builderInitialSize?: number
}

type AccessorOf<T> = T extends TableType<infer Accessor, Packable> ? Accessor : never
type ValueOf<T> = T extends TableType<infer _Accessor, infer Value> ? Value : never

/** The value record that `request` and `notify` take for a method. */
export type RequestValue<S extends MethodMap, M extends keyof S> = S[M] extends { request: infer R } ? ValueOf<R> : never
/** The read accessor that a handler receives for a method. */
export type RequestAccessor<S extends MethodMap, M extends keyof S> = S[M] extends { request: infer R }
  ? AccessorOf<R>
  : never
/** What a request's promise resolves with: the response accessor, or nothing. */
export type ResponseAccessor<S extends MethodMap, M extends keyof S> = S[M] extends { response: infer R }
  ? AccessorOf<R>
  : never
/** What a handler may return: nothing, or the method's response value (also as a promise). */
export type HandlerResult<S extends MethodMap, M extends keyof S> = S[M] extends { response: infer R }
  ? void | ValueOf<R> | Promise<void | ValueOf<R>>
  : void | Promise<void>

export type Handler<S extends MethodMap, M extends keyof S> = (
  request: RequestAccessor<S, M>,
  appData: unknown,
) => HandlerResult<S, M>

type Guard = (request: unknown, appData: unknown) => void

interface HandlerEntry {
  request: TableType
  response: TableType | undefined
  handler: (request: unknown, appData: unknown) => unknown
  guards: Guard[]
}

interface PendingRequest {
  id: number
  method: number
  resolve: (response: unknown) => void
  reject: (error: FbRpcError) => void
  timestamp: number
}

/**
 * Request ids are unique across the page, not per engine, so that a late answer on one socket can never
 * be taken for an answer to a request made on another.
 */
export class RequestIdCounter {
  constructor(private last = 0) {}

  /** Increments first, modulo 2^32: the first id is 1, and after 4294967295 comes 0. */
  next(): number {
    this.last = (this.last + 1) >>> 0
    return this.last
  }
}

const pageRequestIds = new RequestIdCounter()

/** The guards of one handler entry; every add returns the registration, so calls chain. */
export class HandlerRegistration<Request> {
  constructor(private readonly guards: Guard[]) {}

  /** A guard called with the request and the frame's context value; it rejects by throwing. */
  addGuard(guard: (request: Request, appData: unknown) => void): this {
    this.guards.push((request, appData) => guard(request as Request, appData))
    return this
  }

  /** A guard called with the request alone. */
  addRequestGuard(guard: (request: Request) => void): this {
    this.guards.push((request) => guard(request as Request))
    return this
  }

  /** A guard called with the frame's context value alone. */
  addAppDataGuard(guard: (appData: unknown) => void): this {
    this.guards.push((_request, appData) => guard(appData))
    return this
  }
}

/**
 * The protocol engine of one media-server socket: frames in through `fromTransport`, frames out
 * through the transport callback. It numbers and times out the requests it makes and answers the
 * requests it receives with the registered handlers.
 */
export class FbRpc<S extends MethodMap> {
  private readonly dispatcher = new Map<number, HandlerEntry>()
  // Insertion order is request order, which the time-out sweep relies on.
  private readonly pendingRequests = new Map<number, PendingRequest>()
  private timeoutTimer: ReturnType<typeof setInterval> | undefined
  private readonly requestTimeout: number
  private readonly builder: flatbuffers.Builder
  private transport: TransportCallback | undefined

  constructor(
    readonly schema: S,
    options: FbRpcOptions = {},
  ) {
    this.requestTimeout = options.requestTimeout ?? DEFAULT_REQUEST_TIMEOUT_MS
    this.builder = new flatbuffers.Builder(options.builderInitialSize ?? DEFAULT_BUILDER_INITIAL_SIZE)
  }

  registerToTransportCallback(send: TransportCallback): void {
    this.transport = send
  }

  /** Serves a method; replaces any earlier handler of it, guards included. */
  registerHandler<M extends keyof S & number>(
    method: M,
    handler: Handler<S, M>,
  ): HandlerRegistration<RequestAccessor<S, M>> {
    const tables: MethodEntry | undefined = this.schema[method]
    if (tables === undefined) {
      throw new Error(`registerHandler: method ${method} is not in the method map`)
    }
    const entry: HandlerEntry = {
      request: tables.request,
      response: tables.response,
      handler: handler as (request: unknown, appData: unknown) => unknown,
      guards: [],
    }
    this.dispatcher.set(method, entry)
    return new HandlerRegistration(entry.guards)
  }

  /** Sends a request; resolves with the decoded response, or with nothing for an empty response. */
  request<M extends keyof S & number>(
    method: M,
    value: RequestValue<S, M>,
    appData?: unknown,
  ): Promise<ResponseAccessor<S, M> | undefined> {
    const id = pageRequestIds.next()
    const frame = encodeMessage(FrameType.Request, id, method, this.encodeBody(value))
    const answer = new Promise<ResponseAccessor<S, M> | undefined>((resolve, reject) => {
      this.pendingRequests.set(id, {
        id,
        method,
        resolve: resolve as (response: unknown) => void,
        reject,
        timestamp: performance.now(),
      })
    })
    if (this.pendingRequests.size === 1) {
      this.startTimeoutTimer()
    }
    this.send(frame, appData)
    return answer
  }

  /** Sends a notification; nothing is awaited. */
  notify<M extends keyof S & number>(method: M, value: RequestValue<S, M>, appData?: unknown): void {
    this.send(this.encodeNotification(method, value), appData)
  }

  encodeNotification<M extends keyof S & number>(method: M, value: RequestValue<S, M>): Uint8Array {
    return encodeMessage(FrameType.Notification, 0, method, this.encodeBody(value))
  }

  /** Handles one incoming frame. Whatever is wrong with it stays with it: at most one error frame. */
  fromTransport(frame: Uint8Array, appData?: unknown): void {
    let message: DecodedMessage
    try {
      message = decodeMessage(frame)
    } catch {
      this.sendError(UNPARSED_REQUEST_ID, FbRpcErrorCode.PARSE_ERROR, FbRpcErrorMessage.PARSE_ERROR, appData)
      return
    }
    switch (message.type) {
      case FrameType.Request:
      case FrameType.Notification:
        this.handleRequest(message, appData)
        break
      case FrameType.Response:
        this.handleResponse(message)
        break
      case FrameType.Error:
        this.handleError(message)
        break
      default:
        // Unknown frame types are ignored, unanswered.
        break
    }
  }

  /** Ends the engine's work: pending requests fail, handlers go, the timer stops, nothing more is sent. */
  clean(reason: string): void {
    const pending = [...this.pendingRequests.values()]
    this.pendingRequests.clear()
    const error = new FbRpcError(FbRpcErrorCode.INTERNAL_ERROR, FbRpcErrorMessage.INTERNAL_ERROR, -1, reason)
    for (const request of pending) {
      request.reject(error)
    }
    for (const entry of this.dispatcher.values()) {
      entry.guards.length = 0
    }
    this.dispatcher.clear()
    this.stopTimeoutTimer()
    this.transport = undefined
  }

  private handleRequest(message: DecodedMessage, appData: unknown): void {
    const isRequest = message.type === FrameType.Request
    const answerError = (code: number, text: string): void => {
      if (isRequest) {
        this.sendError(message.id, code, text, appData)
      }
    }

    const entry = this.dispatcher.get(message.method)
    if (entry === undefined) {
      answerError(FbRpcErrorCode.METHOD_NOT_FOUND, FbRpcErrorMessage.METHOD_NOT_FOUND)
      return
    }

    let request: unknown
    try {
      request = entry.request.read(message.body)
    } catch (error) {
      answerError(FbRpcErrorCode.INVALID_REQUEST, thrownMessage(error))
      return
    }

    for (const guard of entry.guards) {
      try {
        guard(request, appData)
      } catch (error) {
        answerError(FbRpcErrorCode.GUARD_ERROR, thrownText(error))
        return
      }
    }

    let result: unknown
    try {
      result = entry.handler(request, appData)
    } catch (error) {
      answerError(FbRpcErrorCode.APPLICATION_ERROR, thrownMessage(error))
      return
    }

    if (!isPromiseLike(result)) {
      if (isRequest) {
        this.sendResponse(message, entry, result, appData)
      }
      return
    }
    result.then(
      (value) => {
        if (isRequest) {
          this.sendResponse(message, entry, value, appData)
        }
      },
      (error: unknown) => answerError(FbRpcErrorCode.APPLICATION_ERROR, thrownMessage(error)),
    )
  }

  private sendResponse(message: DecodedMessage, entry: HandlerEntry, result: unknown, appData: unknown): void {
    if (result === undefined || result === null || entry.response === undefined) {
      this.send(encodeMessage(FrameType.Response, message.id, message.method, new Uint8Array(0)), appData)
      return
    }
    let body: Uint8Array
    try {
      body = this.encodeBody(result as Packable)
    } catch (error) {
      // A handler's value that does not pack is the handler's fault, so it reads as its failure.
      this.sendError(message.id, FbRpcErrorCode.APPLICATION_ERROR, thrownMessage(error), appData)
      return
    }
    this.send(encodeMessage(FrameType.Response, message.id, message.method, body), appData)
  }

  private handleResponse(message: DecodedMessage): void {
    const pending = this.takePending(message.id)
    if (pending === undefined) {
      return
    }
    const responseTable = this.schema[pending.method]?.response
    if (message.body.length === 0 || responseTable === undefined) {
      pending.resolve(undefined)
      return
    }
    try {
      pending.resolve(responseTable.read(message.body))
    } catch (error) {
      pending.reject(new FbRpcError(FbRpcErrorCode.INVALID_REQUEST, thrownMessage(error), pending.id))
    }
  }

  private handleError(message: DecodedMessage): void {
    const pending = this.takePending(message.id)
    if (pending === undefined) {
      return
    }
    const { code, message: text } = decodeErrorResponse(message.body)
    pending.reject(new FbRpcError(code, text, pending.id))
  }

  /** Removes and returns a pending request; stops the timer when it was the last one. */
  private takePending(id: number): PendingRequest | undefined {
    const pending = this.pendingRequests.get(id)
    if (pending === undefined) {
      return undefined
    }
    this.pendingRequests.delete(id)
    if (this.pendingRequests.size === 0) {
      this.stopTimeoutTimer()
    }
    return pending
  }

  private startTimeoutTimer(): void {
    if (this.timeoutTimer === undefined) {
      this.timeoutTimer = setInterval(() => this.sweepTimedOut(), TIMEOUT_SWEEP_INTERVAL_MS)
    }
  }

  private stopTimeoutTimer(): void {
    if (this.timeoutTimer !== undefined) {
      clearInterval(this.timeoutTimer)
      this.timeoutTimer = undefined
    }
  }

  private sweepTimedOut(): void {
    const now = performance.now()
    const expired: PendingRequest[] = []
    for (const pending of this.pendingRequests.values()) {
      if (now - pending.timestamp < this.requestTimeout) {
        break
      }
      expired.push(pending)
    }
    for (const pending of expired) {
      this.pendingRequests.delete(pending.id)
      pending.reject(new FbRpcError(FbRpcErrorCode.REQUEST_TIMEOUT, FbRpcErrorMessage.REQUEST_TIMEOUT, -1))
    }
    if (this.pendingRequests.size === 0) {
      this.stopTimeoutTimer()
    }
  }

  /** Packs a table value into the engine's one builder; the view is only good until the next encoding. */
  private encodeBody(value: Packable): Uint8Array {
    this.builder.clear()
    this.builder.finish(value.pack(this.builder))
    return this.builder.asUint8Array()
  }

  private sendError(id: number, code: number, text: string, appData: unknown): void {
    this.send(encodeErrorResponse(id, code, text), appData)
  }

  private send(frame: Uint8Array, appData: unknown): void {
    this.transport?.(frame, appData)
  }
}

function isPromiseLike(value: unknown): value is PromiseLike<unknown> {
  return (
    (typeof value === 'object' || typeof value === 'function') &&
    value !== null &&
    typeof (value as { then?: unknown }).then === 'function'
  )
}
