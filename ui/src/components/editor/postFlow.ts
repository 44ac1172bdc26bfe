// Posting cut clips: what the form sends, how the upload's answer and the service's processing are read,
// and the loop that exports, uploads and follows one clip after the other.
import type { EditorClip } from './useClipEditor'
import type { ApiResponse } from '../../api/client'
import { withoutLastExtension } from './editorFormat'

export const SERVICE_IDS = ['youtube', 'tiktok', 'instagram'] as const
export const PRIVACY_IDS = ['private', 'unlisted', 'public'] as const
export type ServiceId = (typeof SERVICE_IDS)[number]
export type PrivacyId = (typeof PRIVACY_IDS)[number]

export const TITLE_LIMIT = 100
export const DESCRIPTION_LIMIT = 5000
export const TAG_LIMIT = 30
export const FOLLOW_ROUNDS = 120
export const FOLLOW_INTERVAL_MS = 2500

export interface PostForm {
  title: string
  description: string
  tags: string
  privacy: string
  services: string[]
}

export type PostPhase = 'exporting' | 'uploading' | 'processing' | 'done' | 'failed'

export interface ClipPostStatus {
  phase: PostPhase
  percent: number
  message: string
  url?: string
}

export interface ProviderState {
  connected: boolean
  connect_url: string | null
}

export interface ConnectionState {
  providers: Record<string, ProviderState | undefined>
}

export interface AutopostResult {
  status: number
  body: unknown
}

export function displayName(id: string): string {
  return id.charAt(0).toUpperCase() + id.slice(1)
}

export function splitTags(text: string): string[] {
  return text
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '')
    .slice(0, TAG_LIMIT)
}

// One clip keeps the title; several are told apart by their place: "Best (2)".
export function postTitle(title: string, position: number, count: number): string {
  return count === 1 ? title : `${title} (${position})`
}

export function clipBaseName(fileName: string): string {
  return withoutLastExtension(fileName) || 'clip'
}

export function clipOutputName(base: string, position: number, ms: number): string {
  return `${base}_clip${position}_${ms}.mp4`
}

export function isConnected(connection: ConnectionState | null, service: string): boolean {
  return connection?.providers?.[service]?.connected === true
}

export function mayPost(form: PostForm, connection: ConnectionState | null, posting: boolean): boolean {
  const title = form.title.trim()
  return (
    !posting &&
    title !== '' &&
    form.title.length <= TITLE_LIMIT &&
    form.services.length > 0 &&
    form.services.every((service) => isConnected(connection, service))
  )
}

function field(body: unknown, key: string): unknown {
  return body !== null && typeof body === 'object' ? (body as Record<string, unknown>)[key] : undefined
}

function nonEmptyText(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null
}

export type UploadOutcome = { postId: string } | { failed: string }

export function readUploadAnswer(result: AutopostResult): UploadOutcome {
  const postId = field(result.body, 'post_id')
  if (result.status === 202 && (typeof postId === 'string' || typeof postId === 'number') && postId !== '') {
    return { postId: String(postId) }
  }
  if (result.status === 409) {
    const missing = field(result.body, 'missing')
    const names = Array.isArray(missing) ? missing.map((entry) => nonEmptyText(field(entry, 'provider'))).filter((name) => name !== null) : []
    return { failed: `Not connected: ${names.length > 0 ? names.join(', ') : 'service'}` }
  }
  return { failed: nonEmptyText(field(result.body, 'message')) ?? `Upload rejected (${result.status})` }
}

export function rejectionText(reason: unknown): string {
  if (reason instanceof Error) return reason.message
  if (reason !== null && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message
  }
  return String(reason)
}

export interface FollowDeps {
  request(path: string): Promise<ApiResponse>
  sleep(ms: number): Promise<void>
}

// Asks for the post every 2.5 s until the service says it is done or failed, for about five minutes.
export async function followPost(postId: string, deps: FollowDeps): Promise<ClipPostStatus> {
  for (let round = 0; round < FOLLOW_ROUNDS; round++) {
    await deps.sleep(FOLLOW_INTERVAL_MS)
    let body: unknown
    try {
      const response = await deps.request(`autopost/posts/${encodeURIComponent(postId)}`)
      if (!response.ok) continue
      body = await response.json()
    } catch {
      continue
    }
    const state = field(body, 'state')
    const targets = field(body, 'targets')
    const list = Array.isArray(targets) ? targets : []
    if (state === 'done') {
      const url = list.map((target) => nonEmptyText(field(target, 'remote_url'))).find((value) => value !== null)
      return url ? { phase: 'done', percent: 1, message: 'Published', url } : { phase: 'done', percent: 1, message: 'Published' }
    }
    if (state === 'failed') {
      const error = list.map((target) => nonEmptyText(field(target, 'error'))).find((value) => value !== null)
      return { phase: 'failed', percent: 1, message: error ?? 'Server processing failed' }
    }
  }
  return { phase: 'failed', percent: 1, message: 'Timed out waiting for server' }
}

// What is posted, copied when "Post" is pressed so that editing while the loop runs changes nothing of it.
export interface PostJob {
  clips: EditorClip[]
  filePath: string
  fileName: string
  form: PostForm
  token: string
  recordingPath: string
  watermark: boolean
}

export function snapshotJob(job: PostJob): PostJob {
  return {
    ...job,
    clips: job.clips.map((clip) => ({ ...clip })),
    form: { ...job.form, services: [...job.form.services] },
  }
}

export interface ExportArgs {
  clipId: string
  input: string
  output: string
  startSecs: number
  endSecs: number
  cropOffset: number
  watermark: boolean
}

export interface SubmitArgs {
  token: string
  filePath: string
  title: string
  description: string | null
  tags: string[]
  privacy: string
  services: string[]
  publishAt: null
}

export interface PostDeps extends FollowDeps {
  exportClip(args: ExportArgs): Promise<unknown>
  submit(args: SubmitArgs): Promise<AutopostResult>
  join(...parts: string[]): Promise<string>
  now(): number
  setStatus(clipId: string, status: ClipPostStatus): void
}

// Strictly one clip after the other: export, upload, follow; a failure belongs to its clip only.
export async function runPost(job: PostJob, deps: PostDeps): Promise<void> {
  const tags = splitTags(job.form.tags)
  const folder = await deps.join(job.recordingPath, 'clips')
  const base = clipBaseName(job.fileName)
  const count = job.clips.length
  for (const [index, clip] of job.clips.entries()) {
    const position = index + 1
    try {
      deps.setStatus(clip.id, { phase: 'exporting', percent: 0, message: 'Exporting…' })
      const output = await deps.join(folder, clipOutputName(base, position, deps.now()))
      await deps.exportClip({
        clipId: clip.id,
        input: job.filePath,
        output,
        startSecs: clip.start,
        endSecs: clip.end,
        cropOffset: clip.cropOffset,
        watermark: job.watermark,
      })
      deps.setStatus(clip.id, { phase: 'uploading', percent: 1, message: 'Uploading…' })
      const result = await deps.submit({
        token: job.token,
        filePath: output,
        title: postTitle(job.form.title, position, count),
        description: job.form.description === '' ? null : job.form.description,
        tags,
        privacy: job.form.privacy,
        services: [...job.form.services],
        publishAt: null,
      })
      const outcome = readUploadAnswer(result)
      if ('failed' in outcome) {
        deps.setStatus(clip.id, { phase: 'failed', percent: 1, message: outcome.failed })
        continue
      }
      deps.setStatus(clip.id, { phase: 'processing', percent: 1, message: 'Processing on server…' })
      deps.setStatus(clip.id, await followPost(outcome.postId, deps))
    } catch (reason) {
      deps.setStatus(clip.id, { phase: 'failed', percent: 1, message: rejectionText(reason) })
    }
  }
}
