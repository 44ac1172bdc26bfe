// Updates: the signed release manifest at the configured endpoint, checked against the configured public
// key before anything is installed.
import { listen } from './bridge'
import { invokeExtension } from './extension'

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

interface CheckAnswer {
  rid: number
  version: string
  currentVersion: string
  date?: string
  body?: string
}

let nextChannel = 1

export class Update {
  readonly version: string
  readonly currentVersion: string
  readonly date?: string
  readonly body?: string
  private readonly rid: number

  constructor(answer: CheckAnswer) {
    this.rid = answer.rid
    this.version = answer.version
    this.currentVersion = answer.currentVersion
    this.date = answer.date
    this.body = answer.body
  }

  // Downloads, verifies and installs; the events arrive in order before the promise settles.
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const channel = `updater-progress-${nextChannel++}`
    const unlisten = await listen<DownloadEvent>(channel, (e) => onEvent?.(e.payload))
    try {
      await invokeExtension('updater', 'download_and_install', { rid: this.rid, channel })
    } finally {
      unlisten()
    }
  }
}

// The newer release, or null when there is none.
export async function check(): Promise<Update | null> {
  const answer = await invokeExtension<CheckAnswer | null>('updater', 'check')
  return answer ? new Update(answer) : null
}
