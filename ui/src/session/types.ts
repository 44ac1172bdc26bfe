// Records the streaming session hands to the Start view.

// One live-chat message as the page keeps it (also the service's chat reply records).
export interface ChatEntry {
  id: number
  user_id: number
  name: string
  body: string
  sent_at: number
}

// The answer of start_stream.
export interface StreamStatus {
  systemAudio: 'process' | 'system' | 'silence' | 'none'
  mic: 'on' | 'off' | 'failed'
  notice: string | null
}

export interface StreamSessionEvents {
  streamEnded: (reason: 'ended' | 'disconnected') => void
  producerCreated: (producerId: string, userSession: string) => void
  viewerCount: (count: number) => void
  chatMessage: (entry: ChatEntry) => void
  chatDeleted: (ids: number[]) => void
  // The stream's stop found its recording had failed on the way (a full disk): the native text.
  recordingFailed: (text: string) => void
}
