import * as flatbuffers from 'flatbuffers'
import { BoundedByteBuffer } from './bounded-byte-buffer'
import {
  ChatDeletedRequest,
  ChatDeletedRequestT,
  ChatMessageRequest,
  ChatMessageRequestT,
  ConnectConsumerTransportRequest,
  ConnectConsumerTransportRequestT,
  ConnectConsumerTransportResponse,
  ConnectConsumerTransportResponseT,
  ConnectProducerTransportRequest,
  ConnectProducerTransportRequestT,
  ConnectProducerTransportResponse,
  ConnectProducerTransportResponseT,
  ConsumeRequest,
  ConsumeRequestT,
  ConsumeResponse,
  ConsumeResponseT,
  CreateConsumerTransportRequest,
  CreateConsumerTransportRequestT,
  CreateConsumerTransportResponse,
  CreateConsumerTransportResponseT,
  CreateProducerPlainTransportRequest,
  CreateProducerPlainTransportRequestT,
  CreateProducerPlainTransportResponse,
  CreateProducerPlainTransportResponseT,
  CreateProducerTransportRequest,
  CreateProducerTransportRequestT,
  CreateProducerTransportResponse,
  CreateProducerTransportResponseT,
  Method,
  ProduceRequest,
  ProduceRequestT,
  ProduceResponse,
  ProduceResponseT,
  ProducerClosedRequest,
  ProducerClosedRequestT,
  ResumeRequest,
  ResumeRequestT,
  ResumeResponse,
  ResumeResponseT,
  StartStreamRequest,
  StartStreamRequestT,
  StopStreamRequest,
  StopStreamRequestT,
  StreamEndedRequest,
  StreamEndedRequestT,
  ViewerCountRequest,
  ViewerCountRequestT,
} from './generated'

/** A table's plain value record, which packs itself into a builder (flatc's object API). */
export interface Packable {
  pack(builder: flatbuffers.Builder): flatbuffers.Offset
}

/** A table's read accessor over a received buffer. */
export interface Unpackable {
  unpack(): Packable
}

/** One table of the protocol as the engine sees it: how to read a body and what value packs it. */
export interface TableType<Accessor extends Unpackable = Unpackable, Value extends Packable = Packable> {
  readonly name: string
  /** The value record's class; `new value()` is the table with every field at its default. */
  readonly value: new () => Value
  /**
   * Reads `body` as this table. Every field is read once up front inside the body's bounds, so a body
   * that is not this table fails here with the reason. An empty body reads as every field absent.
   */
  read(body: Uint8Array): Accessor
}

// An empty body stands for a table with no field present.
const EMPTY_TABLE: Uint8Array = (() => {
  const builder = new flatbuffers.Builder(16)
  builder.startObject(0)
  builder.finish(builder.endObject())
  return builder.asUint8Array().slice()
})()

function table<Accessor extends Unpackable, Value extends Packable>(
  name: string,
  getRoot: (bb: flatbuffers.ByteBuffer) => Accessor,
  value: new () => Value,
): TableType<Accessor, Value> {
  return {
    name,
    value,
    read(body: Uint8Array): Accessor {
      // A copy, so the accessor stays valid whatever becomes of the frame it came in.
      const bytes = body.length === 0 ? EMPTY_TABLE : body.slice()
      try {
        const accessor = getRoot(new BoundedByteBuffer(bytes))
        accessor.unpack()
        return accessor
      } catch (error) {
        const reason = error instanceof Error ? error.message : String(error)
        throw new Error(`Cannot read ${name}: ${reason}`)
      }
    },
  }
}

export const Tables = {
  CreateProducerTransportRequest: table(
    'CreateProducerTransportRequest',
    (bb) => CreateProducerTransportRequest.getRootAsCreateProducerTransportRequest(bb),
    CreateProducerTransportRequestT,
  ),
  CreateProducerTransportResponse: table(
    'CreateProducerTransportResponse',
    (bb) => CreateProducerTransportResponse.getRootAsCreateProducerTransportResponse(bb),
    CreateProducerTransportResponseT,
  ),
  ConnectProducerTransportRequest: table(
    'ConnectProducerTransportRequest',
    (bb) => ConnectProducerTransportRequest.getRootAsConnectProducerTransportRequest(bb),
    ConnectProducerTransportRequestT,
  ),
  ConnectProducerTransportResponse: table(
    'ConnectProducerTransportResponse',
    (bb) => ConnectProducerTransportResponse.getRootAsConnectProducerTransportResponse(bb),
    ConnectProducerTransportResponseT,
  ),
  ProduceRequest: table('ProduceRequest', (bb) => ProduceRequest.getRootAsProduceRequest(bb), ProduceRequestT),
  ProduceResponse: table('ProduceResponse', (bb) => ProduceResponse.getRootAsProduceResponse(bb), ProduceResponseT),
  CreateConsumerTransportRequest: table(
    'CreateConsumerTransportRequest',
    (bb) => CreateConsumerTransportRequest.getRootAsCreateConsumerTransportRequest(bb),
    CreateConsumerTransportRequestT,
  ),
  CreateConsumerTransportResponse: table(
    'CreateConsumerTransportResponse',
    (bb) => CreateConsumerTransportResponse.getRootAsCreateConsumerTransportResponse(bb),
    CreateConsumerTransportResponseT,
  ),
  ConnectConsumerTransportRequest: table(
    'ConnectConsumerTransportRequest',
    (bb) => ConnectConsumerTransportRequest.getRootAsConnectConsumerTransportRequest(bb),
    ConnectConsumerTransportRequestT,
  ),
  ConnectConsumerTransportResponse: table(
    'ConnectConsumerTransportResponse',
    (bb) => ConnectConsumerTransportResponse.getRootAsConnectConsumerTransportResponse(bb),
    ConnectConsumerTransportResponseT,
  ),
  ConsumeRequest: table('ConsumeRequest', (bb) => ConsumeRequest.getRootAsConsumeRequest(bb), ConsumeRequestT),
  ConsumeResponse: table('ConsumeResponse', (bb) => ConsumeResponse.getRootAsConsumeResponse(bb), ConsumeResponseT),
  ResumeRequest: table('ResumeRequest', (bb) => ResumeRequest.getRootAsResumeRequest(bb), ResumeRequestT),
  ResumeResponse: table('ResumeResponse', (bb) => ResumeResponse.getRootAsResumeResponse(bb), ResumeResponseT),
  ProducerClosedRequest: table(
    'ProducerClosedRequest',
    (bb) => ProducerClosedRequest.getRootAsProducerClosedRequest(bb),
    ProducerClosedRequestT,
  ),
  ViewerCountRequest: table(
    'ViewerCountRequest',
    (bb) => ViewerCountRequest.getRootAsViewerCountRequest(bb),
    ViewerCountRequestT,
  ),
  StreamEndedRequest: table(
    'StreamEndedRequest',
    (bb) => StreamEndedRequest.getRootAsStreamEndedRequest(bb),
    StreamEndedRequestT,
  ),
  CreateProducerPlainTransportRequest: table(
    'CreateProducerPlainTransportRequest',
    (bb) => CreateProducerPlainTransportRequest.getRootAsCreateProducerPlainTransportRequest(bb),
    CreateProducerPlainTransportRequestT,
  ),
  CreateProducerPlainTransportResponse: table(
    'CreateProducerPlainTransportResponse',
    (bb) => CreateProducerPlainTransportResponse.getRootAsCreateProducerPlainTransportResponse(bb),
    CreateProducerPlainTransportResponseT,
  ),
  ChatMessageRequest: table(
    'ChatMessageRequest',
    (bb) => ChatMessageRequest.getRootAsChatMessageRequest(bb),
    ChatMessageRequestT,
  ),
  ChatDeletedRequest: table(
    'ChatDeletedRequest',
    (bb) => ChatDeletedRequest.getRootAsChatDeletedRequest(bb),
    ChatDeletedRequestT,
  ),
  StartStreamRequest: table(
    'StartStreamRequest',
    (bb) => StartStreamRequest.getRootAsStartStreamRequest(bb),
    StartStreamRequestT,
  ),
  StopStreamRequest: table('StopStreamRequest', (bb) => StopStreamRequest.getRootAsStopStreamRequest(bb), StopStreamRequestT),
} as const

/** A method's tables: the request (or notification) body and, when it has one, the response body. */
export interface MethodEntry {
  readonly request: TableType
  readonly response?: TableType
}

export type MethodMap = { readonly [method: number]: MethodEntry }

/**
 * Every method that has tables on this side. ClipUpdated, PostUpdated, ViewerJoined, ViewerLeft and
 * ResumeSession exist only as ids, so a request for one of them is answered as an unknown method.
 */
export const methodMap = {
  [Method.CreateProducerTransport]: {
    request: Tables.CreateProducerTransportRequest,
    response: Tables.CreateProducerTransportResponse,
  },
  [Method.ConnectProducerTransport]: {
    request: Tables.ConnectProducerTransportRequest,
    response: Tables.ConnectProducerTransportResponse,
  },
  [Method.Produce]: { request: Tables.ProduceRequest, response: Tables.ProduceResponse },
  [Method.CreateConsumerTransport]: {
    request: Tables.CreateConsumerTransportRequest,
    response: Tables.CreateConsumerTransportResponse,
  },
  [Method.ConnectConsumerTransport]: {
    request: Tables.ConnectConsumerTransportRequest,
    response: Tables.ConnectConsumerTransportResponse,
  },
  [Method.Consume]: { request: Tables.ConsumeRequest, response: Tables.ConsumeResponse },
  [Method.Resume]: { request: Tables.ResumeRequest, response: Tables.ResumeResponse },
  [Method.ProducerClosed]: { request: Tables.ProducerClosedRequest },
  [Method.ViewerCount]: { request: Tables.ViewerCountRequest },
  [Method.StreamEnded]: { request: Tables.StreamEndedRequest },
  [Method.CreateProducerPlainTransport]: {
    request: Tables.CreateProducerPlainTransportRequest,
    response: Tables.CreateProducerPlainTransportResponse,
  },
  [Method.ChatMessage]: { request: Tables.ChatMessageRequest },
  [Method.ChatDeleted]: { request: Tables.ChatDeletedRequest },
  [Method.StartStream]: { request: Tables.StartStreamRequest },
  [Method.StopStream]: { request: Tables.StopStreamRequest },
} as const satisfies MethodMap

export type PageMethodMap = typeof methodMap
