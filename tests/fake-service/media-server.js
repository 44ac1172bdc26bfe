// A loopback stand-in for the media server's signalling socket. It answers the two requests the page
// makes to go live (CreateProducerPlainTransport, Produce), records everything it receives, and pushes
// what the server pushes while a stream runs (ViewerCount, ChatMessage, ChatDeleted, StreamEnded).

import * as flatbuffers from 'flatbuffers'
import { WebSocketServer } from 'ws'
import {
  ChatDeletedRequestT,
  ChatMessageRequestT,
  CreateProducerPlainTransportRequest,
  CreateProducerPlainTransportResponseT,
  Method,
  ProduceRequest,
  ProduceResponseT,
  ProducerClosedRequest,
  StreamEndedRequestT,
  ViewerCountRequestT,
} from './generated/tables.js'
import {
  ErrorCode,
  FrameType,
  UNPARSED_REQUEST_ID,
  decodeErrorBody,
  decodeFrame,
  encodeErrorFrame,
  encodeFrame,
} from './frames.js'

const DEFAULT_TRANSPORTS = Object.freeze({
  video: { ip: '127.0.0.1', port: 5004, rtcpPort: 5005 },
  audio: { ip: '127.0.0.1', port: 5006, rtcpPort: 5007 },
})

// The request tables the server reads, by method, for decoding what it records.
const REQUEST_READERS = new Map([
  [Method.CreateProducerPlainTransport, (bb) => CreateProducerPlainTransportRequest.getRootAsCreateProducerPlainTransportRequest(bb)],
  [Method.Produce, (bb) => ProduceRequest.getRootAsProduceRequest(bb)],
  [Method.ProducerClosed, (bb) => ProducerClosedRequest.getRootAsProducerClosedRequest(bb)],
])

/**
 * Starts the fake media server on loopback.
 * @param {object} [options]
 * @param {string} [options.host] loopback address to listen on (127.0.0.1)
 * @param {number} [options.port] port, 0 for any free one
 * @param {string} [options.token] when given, a connection whose `auth` parameter differs is refused with 401
 * @param {{video?: object, audio?: object}} [options.transports] {ip, port, rtcpPort} answered per kind
 * @param {(entry: object) => void} [options.onLog] called with every log entry as it is recorded
 */
export async function startFakeMediaServer(options = {}) {
  const host = options.host ?? '127.0.0.1'
  const transports = { ...DEFAULT_TRANSPORTS, ...options.transports }
  const log = []
  const sockets = new Set()
  let nextPushId = 0x70000000
  let transportCount = 0
  let producerCount = 0

  const record = (entry) => {
    log.push(entry)
    options.onLog?.(entry)
  }

  const server = new WebSocketServer({
    host,
    port: options.port ?? 0,
    verifyClient: (info, done) => {
      const url = new URL(info.req.url ?? '/', 'ws://localhost')
      if (options.token !== undefined && url.searchParams.get('auth') !== options.token) {
        record({ event: 'refused', path: url.pathname })
        done(false, 401, 'Unauthorized')
        return
      }
      done(true)
    },
  })
  await new Promise((resolve, reject) => {
    server.once('listening', resolve)
    server.once('error', reject)
  })

  server.on('connection', (socket, request) => {
    const url = new URL(request.url ?? '/', 'ws://localhost')
    sockets.add(socket)
    record({
      event: 'connected',
      path: url.pathname,
      version: url.searchParams.get('v'),
      auth: url.searchParams.get('auth'),
    })
    socket.on('message', (data, isBinary) => {
      if (!isBinary) {
        record({ event: 'text', text: data.toString() })
        return
      }
      handleFrame(socket, new Uint8Array(data))
    })
    socket.on('close', () => {
      sockets.delete(socket)
      record({ event: 'disconnected' })
    })
  })

  function handleFrame(socket, bytes) {
    const frame = decodeFrame(bytes)
    if (frame === null) {
      record({ event: 'unparsable', length: bytes.length })
      socket.send(encodeErrorFrame(UNPARSED_REQUEST_ID, ErrorCode.PARSE_ERROR, 'Failed to parse message'))
      return
    }
    const name = Method[frame.method] ?? `method ${frame.method}`
    switch (frame.type) {
      case FrameType.Request:
      case FrameType.Notification:
        handleRequest(socket, frame, name)
        break
      case FrameType.Response:
        record({ event: 'response', method: name, id: frame.id, bodyLength: frame.body.length })
        break
      case FrameType.Error:
        record({ event: 'error', id: frame.id, ...decodeErrorBody(frame.body) })
        break
      default:
        record({ event: 'unknown-type', type: frame.type })
    }
  }

  function handleRequest(socket, frame, name) {
    const kind = frame.type === FrameType.Request ? 'request' : 'notification'
    const reader = REQUEST_READERS.get(frame.method)
    let fields = null
    if (reader !== undefined) {
      try {
        fields = reader(new flatbuffers.ByteBuffer(frame.body)).unpack()
      } catch (error) {
        record({ event: kind, method: name, id: frame.id, invalid: String(error) })
        if (frame.type === FrameType.Request) {
          socket.send(encodeErrorFrame(frame.id, ErrorCode.INVALID_REQUEST, String(error)))
        }
        return
      }
    }
    record({ event: kind, method: name, id: frame.id, fields: fields === null ? null : { ...fields } })
    if (frame.type !== FrameType.Request) {
      return
    }
    let answer
    if (frame.method === Method.CreateProducerPlainTransport) {
      const transport = transports[fields.kind]
      if (transport === undefined) {
        socket.send(encodeErrorFrame(frame.id, ErrorCode.APPLICATION_ERROR, `Unknown kind ${fields.kind}`))
        return
      }
      transportCount += 1
      answer = new CreateProducerPlainTransportResponseT(
        `transport-${fields.kind}-${transportCount}`,
        transport.ip,
        transport.port,
        transport.rtcpPort,
      )
    } else if (frame.method === Method.Produce) {
      producerCount += 1
      answer = new ProduceResponseT(`producer-${fields.kind}-${producerCount}`, `session-${producerCount}`)
    } else {
      socket.send(encodeErrorFrame(frame.id, ErrorCode.METHOD_NOT_FOUND, 'Method not found'))
      return
    }
    socket.send(encodeFrame(FrameType.Response, frame.id, frame.method, packed(answer)))
  }

  /** Sends one table to every open connection, as a notification or (`asRequest`) as a request. */
  function push(method, value, asRequest) {
    const body = packed(value)
    for (const socket of sockets) {
      const id = asRequest ? nextPushId++ : 0
      socket.send(encodeFrame(asRequest ? FrameType.Request : FrameType.Notification, id, method, body))
    }
    return sockets.size
  }

  return {
    url: `ws://${host}:${server.address().port}/`,
    port: server.address().port,
    /** Everything seen so far, in order: connections, requests, notifications, answers. */
    log,
    connectionCount: () => sockets.size,
    pushViewerCount: (count, { asRequest = false } = {}) =>
      push(Method.ViewerCount, new ViewerCountRequestT(count), asRequest),
    pushChatMessage: ({ id, userId, name = null, body = null, sentAt }, { asRequest = false } = {}) =>
      push(Method.ChatMessage, new ChatMessageRequestT(BigInt(id), userId, name, body, BigInt(sentAt)), asRequest),
    pushChatDeleted: (ids, { asRequest = false } = {}) =>
      push(Method.ChatDeleted, new ChatDeletedRequestT(ids.map((id) => BigInt(id))), asRequest),
    pushStreamEnded: ({ asRequest = false } = {}) => push(Method.StreamEnded, new StreamEndedRequestT(), asRequest),
    /** Closes every connection (as the server does when it goes away) without stopping the server. */
    dropConnections: () => {
      for (const socket of sockets) {
        socket.close(1001, 'going away')
      }
    },
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) {
          socket.terminate()
        }
        server.close(() => resolve())
      }),
  }
}

function packed(value) {
  const builder = new flatbuffers.Builder(256)
  builder.finish(value.pack(builder))
  return builder.asUint8Array()
}
