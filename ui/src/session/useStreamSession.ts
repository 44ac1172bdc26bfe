// One live stream on the page side: the signalling socket, the media server's transports and producers,
// and the native stream. Interface fixed for the Start view; the streaming-session work completes it.
import { ref, type Ref } from 'vue'
import type { PresetId } from '../stores/quality'
import type { StreamSessionEvents, StreamStatus } from './types'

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

export function useStreamSession(): StreamSession {
  const isConnected = ref(false)
  const viewerCount = ref(0)
  return {
    isConnected,
    viewerCount,
    init: () => Promise.reject(new Error('streaming session not available yet')),
    startSharing: () => Promise.reject(new Error('streaming session not available yet')),
    switchSource: () => Promise.reject(new Error('streaming session not available yet')),
    destroy: () => Promise.resolve(),
    on: () => {},
  }
}
