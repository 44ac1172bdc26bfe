// Remote control over the media server's events socket: assistants start and stop the stream.
// Interface fixed for every screen; the streaming-session work completes the bodies.
export interface RemoteHooks {
  onUnauthorized: () => Promise<void> | void
  openStartView: () => Promise<void> | void
}

// requestId: the empty text when absent; requestedBy: "An AI assistant" when absent or empty.
export interface RemoteStartCommand {
  requestId: string
  access: 'public' | 'private'
  requestedBy: string
}

export interface RemoteStopCommand {
  requestId: string
  requestedBy: string
}

export interface StartViewHandle {
  start: (command: RemoteStartCommand) => Promise<unknown>
  stop: (command: RemoteStopCommand) => Promise<unknown>
}

export function startRemoteControl(hooks: RemoteHooks): void {}

export function stopRemoteControl(): void {}

export function setStartViewHandle(handle: StartViewHandle | null): void {}

export function logRemoteOutcome(command: string, requestId: string, outcome: string): void {}

export async function notifyDesktop(text: string): Promise<void> {}
