// The post dialog's state and the post loop as the Clip Studio runs them: the form, the connection state
// of the services, the per-clip statuses and the listeners for export progress and the window's focus.
import { reactive, ref, type Ref } from 'vue'
import { apiRequest, openExternal } from '../../api/client'
import { invoke } from '../../native/bridge'
import { listen, type UnlistenFn } from '../../native/event'
import { join } from '../../native/path'
import { getCurrentWindow } from '../../native/window'
import { useAutopostStore } from '../../stores/autopost'
import { useSettingsStore } from '../../stores/settings'
import { useUserStore } from '../../stores/user'
import { withoutLastExtension } from './editorFormat'
import {
  SERVICE_IDS, mayPost, rejectionText, runPost, snapshotJob,
  type AutopostResult, type ClipPostStatus, type ConnectionState, type PostForm,
} from './postFlow'
import type { EditorClip } from './useClipEditor'

export const NO_CLIPS = 'Add at least one clip first.'
export const CLIP_EXPORT_PROGRESS = 'clip-export-progress'

export interface ClipExportProgress {
  clipId: string
  percent: number
}

export interface AutopostHost {
  clips: Ref<EditorClip[]>
  filePath: Ref<string>
  fileName: Ref<string>
  error: Ref<string>
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

// Only web addresses from the service are handed to the system: a local path or another scheme in a
// reply must not become something the system opens or runs.
export function isWebAddress(target: string): boolean {
  try {
    const url = new URL(target)
    return url.protocol === 'https:' || url.protocol === 'http:'
  } catch {
    return false
  }
}

export function openWebAddress(target: string | null | undefined): void {
  if (!target || !isWebAddress(target)) return
  openExternal(target).catch((error) => console.error('[Editor] open failed:', error))
}

export function useAutopost(host: AutopostHost) {
  const autopost = useAutopostStore()
  const settings = useSettingsStore()
  const user = useUserStore()

  const form = reactive<PostForm>({ title: '', description: '', tags: '', privacy: 'private', services: ['youtube'] })
  const connection = ref<ConnectionState | null>(null)
  const dialogOpen = ref(false)
  const posting = ref(false)
  const statusLoading = ref(false)
  const statuses = reactive(new Map<string, ClipPostStatus>())

  async function refreshStatus(): Promise<void> {
    statusLoading.value = true
    try {
      const response = await apiRequest('GET', 'autopost/status', undefined, user.sessionHash || undefined)
      if (response.ok) {
        const body = (await response.json()) as Partial<ConnectionState> | null
        connection.value = { providers: body?.providers && typeof body.providers === 'object' ? body.providers : {} }
      }
    } catch (error) {
      console.error('[Editor] status failed:', error)
    } finally {
      statusLoading.value = false
    }
  }

  async function openDialog(): Promise<void> {
    if (host.clips.value.length === 0) {
      host.error.value = NO_CLIPS
      return
    }
    await autopost.hydrate()
    form.privacy = autopost.lastPrivacy
    const services = autopost.lastServices.length > 0 ? autopost.lastServices : autopost.defaultServices
    // Only the services the dialog can show: one it cannot show could never be unticked.
    form.services = services.filter((service) => (SERVICE_IDS as readonly string[]).includes(service))
    form.description = autopost.lastDescription
    if (form.title === '') form.title = withoutLastExtension(host.fileName.value)
    dialogOpen.value = true
    void refreshStatus()
    void autopost.fetchServerSettings()
  }

  function closeDialog(): void {
    dialogOpen.value = false
  }

  function toggleService(service: string): void {
    const chosen = new Set(form.services)
    if (chosen.has(service)) chosen.delete(service)
    else chosen.add(service)
    form.services = SERVICE_IDS.filter((id) => chosen.has(id))
  }

  function setStatus(clipId: string, status: ClipPostStatus): void {
    statuses.set(clipId, { ...status })
  }

  function forgetStatus(clipId: string): void {
    statuses.delete(clipId)
  }

  function canPost(): boolean {
    return mayPost(form, connection.value, posting.value)
  }

  async function post(): Promise<void> {
    if (!canPost()) return
    const job = snapshotJob({
      clips: host.clips.value,
      filePath: host.filePath.value,
      fileName: host.fileName.value,
      form,
      token: user.sessionHash,
      recordingPath: settings.recordingPath,
      watermark: !settings.hideWatermark,
    })
    posting.value = true
    host.error.value = ''
    try {
      await autopost.persistLast(job.form.privacy, [...job.form.services], job.form.description)
      await runPost(job, {
        exportClip: (args) => invoke('export_clip', { ...args }),
        submit: (args) => invoke<AutopostResult>('autopost_submit', { ...args }),
        request: (path) => apiRequest('GET', path, undefined, job.token || undefined),
        join: (...parts) => join(...parts),
        now: () => Date.now(),
        sleep,
        setStatus,
      })
    } catch (reason) {
      // Only the clips folder can fail before any clip starts; every clip then carries the reason.
      for (const clip of job.clips) setStatus(clip.id, { phase: 'failed', percent: 1, message: rejectionText(reason) })
    } finally {
      posting.value = false
      void refreshStatus()
    }
  }

  function handleProgress(progress: ClipExportProgress): void {
    const status = statuses.get(progress.clipId)
    if (status?.phase !== 'exporting' || typeof progress.percent !== 'number') return
    status.percent = Math.min(1, Math.max(0, progress.percent))
  }

  function handleFocus(focused: boolean): void {
    if (focused && dialogOpen.value && !posting.value) void refreshStatus()
  }

  // The page's listeners; stop() may come before they are set up, and then removes them as they arrive.
  function startListening(): () => void {
    let stopped = false
    const unlisteners: UnlistenFn[] = []
    const keep = (pending: Promise<UnlistenFn>, name: string) =>
      pending
        .then((unlisten) => (stopped ? unlisten() : unlisteners.push(unlisten)))
        .catch((error) => console.error(`[Editor] ${name} listener failed:`, error))
    keep(listen<ClipExportProgress>(CLIP_EXPORT_PROGRESS, (event) => handleProgress(event.payload)), 'progress')
    keep(getCurrentWindow().onFocusChanged((event) => handleFocus(event.payload)), 'focus')
    return () => {
      stopped = true
      for (const unlisten of unlisteners.splice(0)) unlisten()
    }
  }

  return {
    form, connection, dialogOpen, posting, statusLoading, statuses,
    refreshStatus, openDialog, closeDialog, toggleService, forgetStatus, canPost, post,
    handleProgress, handleFocus, startListening,
  }
}

export type Autopost = ReturnType<typeof useAutopost>
