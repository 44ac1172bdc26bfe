// A loopback stand-in for the media server. Its signalling socket answers the two requests the page makes
// to go live (CreateProducerPlainTransport with UDP ports it really listens on, Produce), records
// everything it receives, and pushes what the server pushes while a stream runs (ViewerCount, ChatMessage,
// ChatDeleted, StreamEnded). Its events socket ("/events") sends StartStream and StopStream. Both refuse a
// connection whose token is not the accepted one, with 401 at the upgrade as the real server does. Over
// TLS (`options.tls`) both are wss.

import { createServer as createHttpsServer } from 'node:https'
import * as flatbuffers from 'flatbuffers'
import { WebSocketServer } from 'ws'
import { openRtpReceiver } from './rtp-receiver.js'
import {
  ChatDeletedRequestT,
  ChatMessageRequestT,
  CreateProducerPlainTransportRequest,
  CreateProducerPlainTransportResponseT,
  Method,
  ProduceRequest,
  ProduceResponseT,
  ProducerClosedRequest,
  StartStreamRequestT,
  StopStreamRequestT,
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

const KINDS = new Set(['video', 'audio'])
const EVENTS_PATH = '/events'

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
 * @param {{key: string|Buffer, cert: string|Buffer}} [options.tls] serve wss with this key and certificate
 * @param {{video?: object, audio?: object}} [options.transports] fixed {port, rtcpPort} to listen on per kind
 *   (free ports otherwise); `ip` overrides the address answered
 * @param {(entry: object) => void} [options.onLog] called with every log entry as it is recorded
 */
export async function startFakeMediaServer(options = {}) {
  const host = options.host ?? '127.0.0.1'
  const fixedTransports = options.transports ?? {}
  const log = []
  const signalling = new Set()
  const events = new Set()
  const receivers = []
  const producers = []
  let acceptedToken = options.token
  let nextPushId = 0x70000000
  let transportCount = 0
  let producerCount = 0

  const record = (entry) => {
    const stamped = { at: Date.now(), ...entry }
    log.push(stamped)
    options.onLog?.(stamped)
  }

  const httpsServer =
    options.tls === undefined
      ? null
      : createHttpsServer({ key: options.tls.key, cert: options.tls.cert }, (_request, response) => {
          response.writeHead(426, { 'content-type': 'text/plain' })
          response.end('WebSocket only')
        })
  const verifyClient = (info, done) => {
    const url = new URL(info.req.url ?? '/', 'ws://localhost')
    if (acceptedToken !== undefined && url.searchParams.get('auth') !== acceptedToken) {
      // The token itself is never recorded: only whether one came.
      record({ event: 'refused', path: url.pathname, status: 401, hadToken: url.searchParams.has('auth') })
      done(false, 401, 'Unauthorized')
      return
    }
    done(true)
  }
  const server =
    httpsServer === null
      ? new WebSocketServer({ host, port: options.port ?? 0, verifyClient })
      : new WebSocketServer({ server: httpsServer, verifyClient })
  await new Promise((resolve, reject) => {
    const target = httpsServer ?? server
    target.once('listening', resolve)
    target.once('error', reject)
    httpsServer?.listen(options.port ?? 0, host)
  })
  const port = (httpsServer ?? server).address().port

  server.on('connection', (socket, request) => {
    const url = new URL(request.url ?? '/', 'ws://localhost')
    const channel = url.pathname === EVENTS_PATH ? 'events' : 'signalling'
    const sockets = channel === 'events' ? events : signalling
    sockets.add(socket)
    socket.channel = channel
    socket.transports = []
    record({ event: 'connected', channel, path: url.pathname, version: url.searchParams.get('v'), auth: url.searchParams.get('auth') })
    socket.on('message', (data, isBinary) => {
      if (!isBinary) {
        record({ event: 'text', channel, text: data.toString() })
        return
      }
      handleFrame(socket, new Uint8Array(data))
    })
    socket.on('close', () => {
      sockets.delete(socket)
      record({ event: 'disconnected', channel })
    })
  })

  function handleFrame(socket, bytes) {
    const frame = decodeFrame(bytes)
    const channel = socket.channel
    if (frame === null) {
      record({ event: 'unparsable', channel, length: bytes.length })
      socket.send(encodeErrorFrame(UNPARSED_REQUEST_ID, ErrorCode.PARSE_ERROR, 'Failed to parse message'))
      return
    }
    const name = Method[frame.method] ?? `method ${frame.method}`
    switch (frame.type) {
      case FrameType.Request:
      case FrameType.Notification:
        void handleRequest(socket, frame, name)
        break
      case FrameType.Response:
        record({ event: 'response', channel, method: name, id: frame.id, bodyLength: frame.body.length })
        break
      case FrameType.Error:
        record({ event: 'error', channel, id: frame.id, ...decodeErrorBody(frame.body) })
        break
      default:
        record({ event: 'unknown-type', channel, type: frame.type })
    }
  }

  async function handleRequest(socket, frame, name) {
    const kind = frame.type === FrameType.Request ? 'request' : 'notification'
    const channel = socket.channel
    const reader = channel === 'signalling' ? REQUEST_READERS.get(frame.method) : undefined
    let fields = null
    if (reader !== undefined) {
      try {
        fields = reader(new flatbuffers.ByteBuffer(frame.body)).unpack()
      } catch (error) {
        record({ event: kind, channel, method: name, id: frame.id, invalid: String(error) })
        if (frame.type === FrameType.Request) {
          socket.send(encodeErrorFrame(frame.id, ErrorCode.INVALID_REQUEST, String(error)))
        }
        return
      }
    }
    record({ event: kind, channel, method: name, id: frame.id, fields: fields === null ? null : { ...fields } })
    if (frame.method === Method.ProducerClosed && channel === 'signalling') {
      for (const producer of producers) {
        if (producer.socket === socket && producer.closedAt === null) producer.closedAt = Date.now()
      }
    }
    if (frame.type !== FrameType.Request) {
      return
    }
    const answer = await answerFor(socket, frame, fields)
    if (answer.error !== undefined) {
      socket.send(encodeErrorFrame(frame.id, answer.error.code, answer.error.message))
      return
    }
    socket.send(encodeFrame(FrameType.Response, frame.id, frame.method, packed(answer.value)))
  }

  async function answerFor(socket, frame, fields) {
    const notFound = { error: { code: ErrorCode.METHOD_NOT_FOUND, message: 'Method not found' } }
    if (socket.channel !== 'signalling') {
      return notFound
    }
    if (frame.method === Method.CreateProducerPlainTransport) {
      if (!KINDS.has(fields.kind)) {
        return { error: { code: ErrorCode.APPLICATION_ERROR, message: `Unknown kind ${fields.kind}` } }
      }
      transportCount += 1
      const id = `transport-${fields.kind}-${transportCount}`
      const fixed = fixedTransports[fields.kind] ?? {}
      let receiver
      try {
        receiver = await openRtpReceiver({ id, kind: fields.kind, host, rtpPort: fixed.port ?? 0, rtcpPort: fixed.rtcpPort ?? 0, onLog: record })
      } catch (error) {
        return { error: { code: ErrorCode.APPLICATION_ERROR, message: `Cannot listen for ${fields.kind}: ${error.message}` } }
      }
      receivers.push(receiver)
      socket.transports.push(receiver)
      record({ event: 'transport', id, kind: fields.kind, port: receiver.rtpPort, rtcpPort: receiver.rtcpPort })
      return { value: new CreateProducerPlainTransportResponseT(id, fixed.ip ?? host, receiver.rtpPort, receiver.rtcpPort) }
    }
    if (frame.method === Method.Produce) {
      producerCount += 1
      const id = `producer-${fields.kind}-${producerCount}`
      let rtpParameters = null
      try {
        rtpParameters = JSON.parse(fields.rtpParameters ?? '')
      } catch {
        // kept as null: the test sees that the text was not JSON
      }
      producers.push({ id, kind: fields.kind, access: fields.access, rtpParameters, rtpParametersText: fields.rtpParameters, socket, closedAt: null })
      return { value: new ProduceResponseT(id, `session-${producerCount}`) }
    }
    return notFound
  }

  /** Sends one table to every open connection of a channel, as a notification or (`asRequest`) as a request. */
  function push(sockets, method, value, asRequest) {
    const body = packed(value)
    for (const socket of sockets) {
      const id = asRequest ? nextPushId++ : 0
      socket.send(encodeFrame(asRequest ? FrameType.Request : FrameType.Notification, id, method, body))
    }
    return sockets.size
  }

  const scheme = httpsServer === null ? 'ws' : 'wss'
  return {
    url: `${scheme}://${host}:${port}/`,
    /** The address the page's config takes as `sfuWsUrl` (no trailing slash; the page appends its paths). */
    sfuWsUrl: `${scheme}://${host}:${port}`,
    port,
    /** Everything seen so far, in order: connections, requests, notifications, answers. */
    log,
    connectionCount: (channel = 'signalling') => (channel === 'events' ? events : signalling).size,
    /** Accepts only this token from now on (undefined: any). */
    setToken: (token) => {
      acceptedToken = token
    },
    /** The transports handed out, newest last, each with its RTP receipt (see rtp-receiver.js). */
    receivers,
    /** The newest transport of a kind. */
    receiver: (kind) => receivers.filter((r) => r.kind === kind).at(-1) ?? null,
    /** The producers announced: {id, kind, access, rtpParameters (parsed), closedAt (ms, ProducerClosed)}. */
    producers: () => producers.map(({ socket: _socket, ...producer }) => ({ ...producer })),
    stats: () => receivers.map((r) => r.stats()),
    pushViewerCount: (count, { asRequest = false } = {}) =>
      push(signalling, Method.ViewerCount, new ViewerCountRequestT(count), asRequest),
    pushChatMessage: ({ id, userId, name = null, body = null, sentAt }, { asRequest = false } = {}) =>
      push(signalling, Method.ChatMessage, new ChatMessageRequestT(BigInt(id), userId, name, body, BigInt(sentAt)), asRequest),
    pushChatDeleted: (ids, { asRequest = false } = {}) =>
      push(signalling, Method.ChatDeleted, new ChatDeletedRequestT(ids.map((id) => BigInt(id))), asRequest),
    pushStreamEnded: ({ asRequest = false } = {}) => push(signalling, Method.StreamEnded, new StreamEndedRequestT(), asRequest),
    /** StartStream on the events sockets, as a request (the default) or a notification. */
    pushStartStream: ({ requestId = null, access = null, requestedBy = null } = {}, { asRequest = true } = {}) =>
      push(events, Method.StartStream, new StartStreamRequestT(requestId, access, requestedBy), asRequest),
    pushStopStream: ({ requestId = null, requestedBy = null } = {}, { asRequest = true } = {}) =>
      push(events, Method.StopStream, new StopStreamRequestT(requestId, requestedBy), asRequest),
    /** Closes every connection of a channel ('signalling', 'events' or 'all') without stopping the server. */
    dropConnections: (channel = 'all') => {
      const sets = channel === 'all' ? [signalling, events] : [channel === 'events' ? events : signalling]
      for (const sockets of sets) {
        for (const socket of sockets) {
          socket.close(1001, 'going away')
        }
      }
    },
    close: () =>
      new Promise((resolve) => {
        for (const socket of [...signalling, ...events]) {
          socket.terminate()
        }
        for (const receiver of receivers) {
          receiver.close()
        }
        server.close(() => (httpsServer === null ? resolve() : httpsServer.close(() => resolve())))
      }),
  }
}

function packed(value) {
  const builder = new flatbuffers.Builder(256)
  builder.finish(value.pack(builder))
  return builder.asUint8Array()
}
