// One live stream on the page side: the signalling socket, the media server's transports and producers,
// and the native stream.
//
// Every await of `init` and `startSharing` may be overtaken by `destroy`. The generation counter, which
// `destroy` increments and every step checks after its await, turns whatever such a step gets late into the
// cancellation error, and the pending-start slot lets the stop wait for a start_stream already under way, so
// a native stream that starts after the user gave up is still stopped.
import { ref, type Ref } from 'vue'
import { getAppVersion } from '../api/client'
import { invoke } from '../native/bridge'
import {
  CreateProducerPlainTransportRequestT,
  Method,
  ProduceRequestT,
  ProducerClosedRequestT,
  Tables,
  connectRpcSocket,
  type CreateProducerPlainTransportResponse,
  type FbRpc,
  type PageMethodMap,
  type ProduceResponse,
  type RpcConnection,
} from '../rpc'
import { DEFAULT_PRESET, QUALITY_PRESETS, streamQuality, type PresetId } from '../stores/quality'
import type { ChatEntry, StreamSessionEvents, StreamStatus } from './types'

export interface StreamSession {
  isConnected: Ref<boolean>
  viewerCount: Ref<number>
  init(token: string, servers: { sfuWsUrl: string }): Promise<void>
  startSharing(
    windowHandle?: number | null,
    processPid?: number | null,
    micOn?: boolean,
    micDeviceId?: string | null,
    monitorIndex?: number | null,
    access?: 'public' | 'private',
    preset?: PresetId,
  ): Promise<StreamStatus>
  switchSource(windowHandle: number | null, monitorIndex: number | null): Promise<void>
  destroy(): Promise<void>
  on<K extends keyof StreamSessionEvents>(event: K, callback: StreamSessionEvents[K]): void
}

// The error of a start given up because the session was torn down meanwhile; callers treat it as a
// silent end.
export function cancellationError(): Error {
  const error = new Error('Stream start cancelled')
  error.name = 'AbortError'
  return error
}

// What the native sender sends with: H.264 PT 100 / SSRC 2222 with retransmission PT 101 / SSRC 2223, Opus
// PT 96 / SSRC 1111, RTCP cname "gstreamer". Both sides change together or not at all. The key order is the
// text's order on the wire.
export const VIDEO_RTP_PARAMETERS = JSON.stringify({
  codecs: [
    {
      mimeType: 'video/H264',
      payloadType: 100,
      clockRate: 90000,
      parameters: { 'packetization-mode': 1, 'profile-level-id': '42e01f', 'level-asymmetry-allowed': 1 },
      rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'goog-remb' }, { type: 'transport-cc' }],
    },
    { mimeType: 'video/rtx', payloadType: 101, clockRate: 90000, parameters: { apt: 100 } },
  ],
  encodings: [{ ssrc: 2222, rtx: { ssrc: 2223 } }],
  rtcp: { cname: 'gstreamer' },
})

export const AUDIO_RTP_PARAMETERS = JSON.stringify({
  codecs: [{ mimeType: 'audio/opus', payloadType: 96, clockRate: 48000, channels: 2 }],
  encodings: [{ ssrc: 1111 }],
  rtcp: { cname: 'gstreamer' },
})

const TAG = '[MediaSoup]'

export function useStreamSession(): StreamSession {
  const isConnected = ref(false)
  const viewerCount = ref(0)

  let rpc: FbRpc<PageMethodMap> | null = null
  let closeSocket: (() => void) | null = null
  // The generation the current engine was opened in.
  let engineGeneration = -1
  let videoProducerId: string | null = null
  let audioProducerId: string | null = null
  let started = false
  let pendingStart: Promise<StreamStatus> | null = null
  let generation = 0
  let endedGeneration = -1
  let destroying: Promise<void> | null = null
  const callbacks: Partial<StreamSessionEvents> = {}

  function reportEnd(noted: number, reason: 'ended' | 'disconnected'): void {
    if (noted !== generation || endedGeneration === noted) {
      return
    }
    endedGeneration = noted
    isConnected.value = false
    callbacks.streamEnded?.(reason)
  }

  // Awaits one step of a start: whatever it gives after the session was torn down becomes the cancellation.
  async function step<T>(noted: number, work: Promise<T>): Promise<T> {
    let value: T
    try {
      value = await work
    } catch (error) {
      if (noted !== generation) {
        throw cancellationError()
      }
      throw error
    }
    if (noted !== generation) {
      throw cancellationError()
    }
    return value
  }

  function registerHandlers(engine: FbRpc<PageMethodMap>, noted: number): void {
    engine.registerHandler(Method.ViewerCount, (request) => {
      const count = request.count()
      viewerCount.value = count
      callbacks.viewerCount?.(count)
    })
    engine.registerHandler(Method.ChatMessage, (request) => {
      const entry: ChatEntry = {
        id: Number(request.id()),
        user_id: request.userId(),
        name: request.name() ?? '',
        body: request.body() ?? '',
        sent_at: Number(request.sentAt()),
      }
      callbacks.chatMessage?.(entry)
    })
    engine.registerHandler(Method.ChatDeleted, (request) => {
      const ids: number[] = []
      for (let index = 0; index < request.idsLength(); index += 1) {
        ids.push(Number(request.ids(index)))
      }
      callbacks.chatDeleted?.(ids)
    })
    engine.registerHandler(Method.StreamEnded, () => {
      reportEnd(noted, 'ended')
    })
  }

  async function init(token: string, servers: { sfuWsUrl: string }): Promise<void> {
    const noted = generation
    let connection: RpcConnection
    try {
      const version = await getAppVersion()
      const prefix = `${servers.sfuWsUrl}?v=${encodeURIComponent(version)}&auth=`
      connection = await connectRpcSocket(prefix, token, () => reportEnd(noted, 'disconnected'))
    } catch (error) {
      throw noted !== generation ? cancellationError() : error
    }
    if (noted !== generation) {
      // Opened for a session torn down meanwhile: it must not stay open. Its close reports nothing, the
      // generation having moved on.
      connection.close()
      throw cancellationError()
    }
    rpc = connection.rpc
    closeSocket = connection.close
    engineGeneration = noted
    isConnected.value = true
    registerHandlers(connection.rpc, noted)
    console.log(`${TAG} signalling socket open`)
  }

  async function startSharing(
    windowHandle?: number | null,
    processPid?: number | null,
    micOn?: boolean,
    micDeviceId?: string | null,
    monitorIndex?: number | null,
    access: 'public' | 'private' = 'public',
    preset: PresetId = DEFAULT_PRESET,
  ): Promise<StreamStatus> {
    const noted = generation
    const engine = rpc
    if (engine === null || engineGeneration !== noted) {
      throw cancellationError()
    }

    const videoTransport = readTransport(
      await step(noted, engine.request(Method.CreateProducerPlainTransport, new CreateProducerPlainTransportRequestT('video'))),
    )
    const audioTransport = readTransport(
      await step(noted, engine.request(Method.CreateProducerPlainTransport, new CreateProducerPlainTransportRequestT('audio'))),
    )
    const videoProducer = readProducer(
      await step(noted, engine.request(Method.Produce, new ProduceRequestT('video', VIDEO_RTP_PARAMETERS, access))),
    )
    videoProducerId = videoProducer.id
    console.log(`${TAG} video producer ${videoProducer.id} (session ${videoProducer.userSession})`)
    const audioProducer = readProducer(
      await step(noted, engine.request(Method.Produce, new ProduceRequestT('audio', AUDIO_RTP_PARAMETERS, access))),
    )
    audioProducerId = audioProducer.id
    console.log(`${TAG} audio producer ${audioProducer.id} (session ${audioProducer.userSession})`)

    const micEnabled = micOn === true
    const quality = streamQuality(QUALITY_PRESETS[preset] ?? QUALITY_PRESETS[DEFAULT_PRESET])
    const call = invoke<StreamStatus>('start_stream', {
      videoHost: videoTransport.ip,
      videoRtpPort: videoTransport.port,
      videoRtcpPort: videoTransport.rtcpPort,
      audioHost: audioTransport.ip,
      audioRtpPort: audioTransport.port,
      audioRtcpPort: audioTransport.rtcpPort,
      windowHandle: windowHandle ?? null,
      processPid: processPid ?? null,
      monitorIndex: monitorIndex ?? null,
      micEnabled,
      micDeviceId: micEnabled && micDeviceId != null ? micDeviceId : null,
      micInitiallyMuted: !micEnabled,
      quality,
    })
    pendingStart = call
    let status: StreamStatus
    try {
      status = await step(noted, call)
    } finally {
      if (pendingStart === call) {
        pendingStart = null
      }
    }
    started = true
    callbacks.producerCreated?.(videoProducer.id, videoProducer.userSession)
    return status
  }

  function switchSource(windowHandle: number | null, monitorIndex: number | null): Promise<void> {
    return invoke<void>('switch_source', { windowHandle, monitorIndex })
  }

  async function stop(): Promise<void> {
    const pending = pendingStart
    if (pending !== null) {
      pendingStart = null
      try {
        await pending
        started = true
      } catch {
        // The start's own caller hears of its failure.
      }
    }
    if (started) {
      started = false
      try {
        // The stop answers the text of a recording that had failed on its way, else null.
        const recordingFailure = await invoke<string | null>('stop_stream')
        if (recordingFailure) callbacks.recordingFailed?.(recordingFailure)
      } catch (error) {
        console.error(`${TAG} stop_stream failed:`, error)
      }
    }
    if (rpc !== null && (videoProducerId !== null || audioProducerId !== null)) {
      try {
        rpc.notify(Method.ProducerClosed, new ProducerClosedRequestT())
      } catch (error) {
        console.error(`${TAG} ProducerClosed failed:`, error)
      }
    }
    videoProducerId = null
    audioProducerId = null
  }

  function destroy(): Promise<void> {
    if (destroying !== null) {
      return destroying
    }
    generation += 1
    const run = (async () => {
      try {
        await stop()
      } catch (error) {
        console.error(`${TAG} stop failed:`, error)
      }
      try {
        rpc?.clean('destroy')
      } catch (error) {
        console.error(`${TAG} rpc.clean failed:`, error)
      }
      try {
        closeSocket?.()
      } catch (error) {
        console.error(`${TAG} close failed:`, error)
      }
      rpc = null
      closeSocket = null
      isConnected.value = false
    })()
    destroying = run.finally(() => {
      destroying = null
    })
    return destroying
  }

  function on<K extends keyof StreamSessionEvents>(event: K, callback: StreamSessionEvents[K]): void {
    if (EVENT_NAMES.includes(event)) {
      callbacks[event] = callback
    }
  }

  return { isConnected, viewerCount, init, startSharing, switchSource, destroy, on }
}

const EVENT_NAMES: readonly string[] = ['streamEnded', 'producerCreated', 'viewerCount', 'chatMessage', 'chatDeleted', 'recordingFailed']

interface Transport {
  ip: string | null
  port: number
  rtcpPort: number
}

// An empty response reads as the table with every field at its default.
function readTransport(reply: CreateProducerPlainTransportResponse | undefined): Transport {
  const table = reply ?? Tables.CreateProducerPlainTransportResponse.read(new Uint8Array(0))
  return { ip: table.ip(), port: table.port(), rtcpPort: table.rtcpPort() }
}

function readProducer(reply: ProduceResponse | undefined): { id: string; userSession: string } {
  const table = reply ?? Tables.ProduceResponse.read(new Uint8Array(0))
  return { id: table.id() ?? '', userSession: table.userSession() ?? '' }
}
