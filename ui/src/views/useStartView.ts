// The Start view's state and work: the sources and microphones, the idle/connecting/live machine with its
// banners and teardown, the remote commands, and the actions while live. The screens only raise events;
// every command call and state change happens here.
import { computed, getCurrentScope, onScopeDispose, ref, watch } from 'vue'
import { getAppVersion, openExternal } from '../api/client'
import { useChat } from '../components/chat/useChat'
import { getServiceSettings } from '../native/app'
import { invoke } from '../native/bridge'
import { openPath } from '../native/opener'
import { join } from '../native/path'
import { getCurrentWindow } from '../native/window'
import {
  logRemoteOutcome, notifyDesktop, setStartViewHandle, type RemoteStartCommand, type RemoteStopCommand,
} from '../remote/remoteControl'
import type { ChatEntry } from '../session/types'
import { useStreamSession } from '../session/useStreamSession'
import { liveBusy } from '../stores/live'
import { useQualityStore, type PresetId } from '../stores/quality'
import { loadSfuConfig, useSettingsStore, type Visibility } from '../stores/settings'
import { installUpdate, updateState } from '../stores/updates'
import { useUserStore } from '../stores/user'
import { createResizeQueue, type ResizeQueue } from './resizeQueue'
import {
  chooseMic, errorText, findSavedSource, isMonitorEntry, monitorEntries, recordingFileName, restoredMicDevice,
  sessionDuration, shareText, shownSource, sourceRecord, viewerLink, windowEntries,
  type AudioInputDevice, type MonitorSource, type SourceEntry, type WindowSource,
} from './startSources'

export const PREVIEW_POLL_MS = 66

export type StartState = 'idle' | 'connecting' | 'live'

export interface LastSession {
  duration: string
  peakViewers: number
}

// The window picker's choice.
export interface PickedSource {
  windowHandle: number
  processPid: number
  monitorIndex?: number
}

export interface StartViewOptions {
  navigate: (path: string) => unknown
  resizeQueue?: ResizeQueue
}

// Calls a command whose failure only matters to the log.
export async function invokeQuiet(name: string, args: Record<string, unknown> = {}): Promise<void> {
  try {
    await invoke(name, args)
  } catch (error) {
    console.error(`[invoke] ${name} failed:`, error)
  }
}

function isCancellation(error: unknown): boolean {
  return typeof error === 'object' && error !== null && (error as { name?: unknown }).name === 'AbortError'
}

export function useStartView(options: StartViewOptions) {
  const settings = useSettingsStore()
  const quality = useQualityStore()
  const user = useUserStore()
  const session = useStreamSession()
  const chat = useChat()
  const resize = options.resizeQueue ?? createResizeQueue(getCurrentWindow())

  const state = ref<StartState>('idle')
  const sources = ref<SourceEntry[]>([])
  const selectedId = ref(0)
  const switchingId = ref<number | null>(null)
  const micOn = ref(true)
  const micDevice = ref('')
  const availableMics = ref<AudioInputDevice[]>([])
  const producerId = ref('')
  const producerSession = ref('')
  const viewerCount = ref(0)
  const peakViewers = ref(0)
  const liveSince = ref(0)
  const lastSession = ref<LastSession | null>(null)
  const errorBanner = ref('')
  const noticeBanner = ref('')
  const remoteBanner = ref('')
  const pickerOpen = ref(false)
  const settingsOpen = ref(false)
  const versionLabel = ref('')
  const previewFrame = ref('')
  const serviceHost = ref('')
  // The preset the running stream was started with.
  const liveQuality = ref<PresetId>(quality.effectivePick)

  const shown = computed(() => shownSource(sources.value, selectedId.value))
  const share = computed(() => shareText(serviceHost.value, producerId.value))
  const viewerAddress = computed(() => viewerLink(serviceHost.value, producerId.value))
  const banner = computed(() => errorBanner.value || noticeBanner.value)
  const updateStatus = computed(() => updateState.updateStatus)

  // ---- sources and microphones

  async function loadSources(): Promise<void> {
    let monitors: SourceEntry[]
    try {
      monitors = monitorEntries(await invoke<MonitorSource[]>('list_monitors'))
    } catch (error) {
      console.error('[Monitors] list_monitors failed:', error)
      monitors = monitorEntries([])
    }
    try {
      const windows = windowEntries(await invoke<WindowSource[]>('list_windows'))
      sources.value = [...monitors, ...windows]
      if (!sources.value.some((entry) => entry.id === selectedId.value) && sources.value.length > 0)
        selectedId.value = sources.value[0].id
    } catch (error) {
      console.error('[Sources] list_windows failed:', error)
      sources.value = monitors
    }
  }

  async function loadMics(): Promise<void> {
    try {
      availableMics.value = await invoke<AudioInputDevice[]>('list_audio_inputs')
      micDevice.value = chooseMic(availableMics.value, micDevice.value)
    } catch (error) {
      console.error('[Mics] list_audio_inputs failed:', error)
      availableMics.value = []
      micDevice.value = ''
    }
  }

  function restoreSource(): SourceEntry | null {
    const found = findSavedSource(sources.value, settings.lastSource)
    if (found) selectedId.value = found.id
    return found
  }

  function restoreMic(): void {
    const saved = settings.lastMic
    if (!saved) return
    micOn.value = saved.on
    micDevice.value = restoredMicDevice(availableMics.value, saved, micDevice.value)
  }

  function saveSource(entry: SourceEntry): void {
    void settings.setLastSource(sourceRecord(entry))
  }

  // ---- the session's events

  function onProducerCreated(id: string, label: string): void {
    console.log('[MediaSoup] Producer created:', id, 'session:', label)
    producerId.value = id
    producerSession.value = label
    state.value = 'live'
    liveSince.value = Date.now()
    peakViewers.value = 0
    void invokeQuiet('discord_set_streaming', { producerId: id })
    void chat.open(id)
    void resize.widen()
  }

  function onViewerCount(count: number): void {
    viewerCount.value = count
    if (count > peakViewers.value) peakViewers.value = count
  }

  async function onStreamEnded(reason: 'ended' | 'disconnected'): Promise<void> {
    console.log('[MediaSoup] Stream ended by server:', reason)
    await teardown()
    errorBanner.value = ''
    noticeBanner.value =
      reason === 'disconnected' ? 'Lost connection to the server. The stream was stopped.' : 'The stream was ended by the server.'
  }

  session.on('producerCreated', onProducerCreated)
  session.on('viewerCount', onViewerCount)
  session.on('chatMessage', (entry: ChatEntry) => chat.onPush({ message: entry }))
  session.on('chatDeleted', (ids: number[]) => chat.onPush({ deleted: ids }))
  session.on('streamEnded', (reason) => void onStreamEnded(reason))
  // Told while the stream stops, so it stays on the idle screen that follows.
  session.on('recordingFailed', (text: string) => {
    noticeBanner.value = text
  })

  // ---- going live and back

  // Moves on with every teardown and with the view's unmount: a start that finds it moved after one of its
  // own awaits was given up meanwhile and goes no further. The session's own generation only covers the
  // steps from its init on.
  let startEpoch = 0

  async function goLive(access?: Visibility): Promise<void> {
    const source = shown.value
    // One start at a time: a second one while connecting or live would open a second socket.
    if (!source || state.value !== 'idle') return
    const noted = startEpoch
    remoteBanner.value = ''
    errorBanner.value = ''
    noticeBanner.value = ''
    // The count of the stream before does not carry over; a count may arrive before the stream is live.
    viewerCount.value = 0
    state.value = 'connecting'
    const presetId = quality.effectivePick
    liveQuality.value = presetId
    try {
      const servers = await loadSfuConfig()
      if (noted !== startEpoch) return
      console.log('[MediaSoup] Connecting to SFU:', servers.sfuWsUrl)
      await session.init(user.sessionHash, servers)
      const monitor = isMonitorEntry(source)
      const status = await session.startSharing(
        monitor ? 0 : source.id,
        source.pid,
        micOn.value,
        micDevice.value || null,
        monitor ? (source.monitorIndex as number) : null,
        access ?? settings.visibility,
        presetId,
      )
      if (status.notice) {
        console.log('[MediaSoup] Started with reduced audio:', status)
        noticeBanner.value = status.notice
      }
      if (status.mic === 'failed') micOn.value = false
    } catch (error) {
      // The teardown that cancelled the start is already running.
      if (isCancellation(error)) return
      console.error('[MediaSoup] Failed to start stream:', error)
      errorBanner.value = `Failed to start stream: ${errorText(error)}`
      await teardown()
    }
  }

  let teardownRunning: Promise<void> | null = null

  // Every way out of a stream ends here; a second call while one runs waits for the same end.
  function teardown(): Promise<void> {
    startEpoch++
    teardownRunning ??= runTeardown().finally(() => {
      teardownRunning = null
    })
    return teardownRunning
  }

  async function runTeardown(): Promise<void> {
    try {
      await session.destroy()
    } catch (error) {
      console.error('[MediaSoup] Error during teardown:', error)
    }
    if (liveSince.value) {
      lastSession.value = {
        duration: sessionDuration((Date.now() - liveSince.value) / 1000),
        peakViewers: peakViewers.value,
      }
      liveSince.value = 0
    }
    chat.close()
    void resize.narrow()
    remoteBanner.value = ''
    state.value = 'idle'
    producerId.value = ''
    producerSession.value = ''
    void invokeQuiet('discord_clear')
  }

  // ---- remote control

  async function remoteStart(command: RemoteStartCommand): Promise<void> {
    const outcome = (text: string) => logRemoteOutcome('StartStream', command.requestId, text)
    if (state.value !== 'idle') return outcome('already_live')
    await Promise.all([loadSources(), loadMics()])
    if (state.value !== 'idle') return outcome('already_live')
    const saved = findSavedSource(sources.value, settings.lastSource)
    if (!saved) {
      outcome('no_source')
      errorBanner.value = ''
      const text = `${command.requestedBy} tried to start your stream, but no capture source is selected. Open Kelvane to pick one.`
      noticeBanner.value = text
      void notifyDesktop(text)
      return
    }
    selectedId.value = saved.id
    restoreMic()
    await goLive(command.access)
    // goLive moved the state on meanwhile.
    if ((state.value as StartState) !== 'live') return outcome(`failed: ${errorBanner.value || 'did not go live'}`)
    outcome('started')
    const text = `${command.requestedBy} started your stream (${command.access}).`
    remoteBanner.value = text
    void notifyDesktop(text)
  }

  async function remoteStop(command: RemoteStopCommand): Promise<void> {
    if (state.value === 'idle') return logRemoteOutcome('StopStream', command.requestId, 'ignored_not_live')
    await teardown()
    logRemoteOutcome('StopStream', command.requestId, 'stopped')
    void notifyDesktop(`${command.requestedBy} ended your stream.`)
  }

  // ---- preview polling while live

  let pollTimer: ReturnType<typeof setInterval> | null = null
  const pageHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden'
  let pollInFlight = false
  let pollRun = 0

  function stopPreview(): void {
    if (pollTimer) clearInterval(pollTimer)
    pollTimer = null
    pollRun++
    previewFrame.value = ''
  }

  function startPreview(): void {
    stopPreview()
    const run = pollRun
    pollTimer = setInterval(async () => {
      // A slow answer lowers the rate instead of queueing calls. While the window is hidden (minimised) no
      // picture is shown, so none is fetched.
      if (pollInFlight || pageHidden()) return
      pollInFlight = true
      try {
        const frame = await invoke<string>('get_preview_frame')
        if (frame && run === pollRun) previewFrame.value = frame
      } catch {
        // The last frame stays.
      } finally {
        pollInFlight = false
      }
    }, PREVIEW_POLL_MS)
  }

  watch(state, (now) => {
    liveBusy.value = now !== 'idle'
    if (now === 'live') startPreview()
    else stopPreview()
  })
  if (getCurrentScope()) onScopeDispose(stopPreview)

  // ---- actions

  // Set while a click's start saves its choices, before the state leaves idle: a second click then does nothing.
  let startClicked = false

  async function onStart(): Promise<void> {
    if (startClicked || state.value !== 'idle') return
    startClicked = true
    const noted = startEpoch
    try {
      const source = shown.value
      if (source) await settings.setLastSource(sourceRecord(source))
      await settings.setLastMic({ on: micOn.value, deviceId: micDevice.value })
      if (noted === startEpoch) await goLive()
    } finally {
      startClicked = false
    }
  }

  function onSelect(id: number): void {
    selectedId.value = id
    const entry = sources.value.find((candidate) => candidate.id === id)
    if (entry) saveSource(entry)
  }

  async function switchSource(id: number): Promise<void> {
    const entry = sources.value.find((candidate) => candidate.id === id)
    if (id === selectedId.value || switchingId.value !== null || !entry) return
    switchingId.value = id
    try {
      const monitor = isMonitorEntry(entry)
      await session.switchSource(monitor ? 0 : entry.id, monitor ? (entry.monitorIndex as number) : null)
      selectedId.value = id
      saveSource(entry)
    } catch (error) {
      console.error('[Source] switch failed:', error)
      errorBanner.value = `Failed to switch source: ${errorText(error)}`
    } finally {
      switchingId.value = null
    }
  }

  function toggleMic(): void {
    micOn.value = !micOn.value
    if (state.value !== 'live') return
    invoke('set_mic_muted', { muted: !micOn.value }).catch((error) => console.error('[Mic] set_mic_muted failed:', error))
  }

  // While live a choice switches the running capture; otherwise it becomes the next stream's source.
  async function onPicked(choice: PickedSource): Promise<void> {
    const id = choice.monitorIndex !== undefined && choice.monitorIndex !== null ? -(choice.monitorIndex + 1) : choice.windowHandle
    if (!sources.value.some((entry) => entry.id === id)) await loadSources()
    const entry = sources.value.find((candidate) => candidate.id === id)
    if (!entry) return
    if (state.value === 'live') return switchSource(id)
    selectedId.value = id
    saveSource(entry)
  }

  async function startRecording(): Promise<void> {
    const folder = settings.recordingPath
    if (!folder) {
      console.log('[Recording] No recording path configured')
      return
    }
    try {
      const path = await join(folder, recordingFileName(new Date()))
      const watermark = !settings.hideWatermark
      await invoke('start_recording', { path, watermark })
      console.log('[Recording] Started:', path, 'watermark=', watermark)
    } catch (error) {
      console.error('[Recording] Failed to start:', error)
      errorBanner.value = `Recording failed: ${errorText(error)}`
    }
  }

  async function stopRecording(): Promise<void> {
    try {
      await invoke('stop_recording')
      console.log('[Recording] Stopped')
    } catch (error) {
      console.error('[Recording] Failed to stop:', error)
      // A recording cut short (a full disk) must not pass unseen.
      errorBanner.value = errorText(error)
    }
  }

  function openRecordings(): void {
    const folder = settings.recordingPath
    if (!folder) return
    openPath(folder).catch((error) => console.error('[Recordings] Failed to open folder:', error))
  }

  function openViewer(): void {
    openExternal(viewerAddress.value).catch((error) => console.error('[Viewer] Failed to open viewer link:', error))
  }

  async function logout(): Promise<void> {
    try {
      await user.logout()
    } catch (error) {
      console.error('[Logout] Failed to clear state:', error)
    }
    await options.navigate('/login')
  }

  function checkUpdate(): void {
    void installUpdate()
  }

  // ---- mount and unmount

  async function mount(): Promise<void> {
    const loading = Promise.all([
      loadSources().then(restoreSource),
      loadMics().then(restoreMic),
    ])
    setStartViewHandle({ start: remoteStart, stop: remoteStop })
    const version = getAppVersion()
      .then((value) => {
        versionLabel.value = `v${value}`
      })
      .catch(() => {})
    const host = getServiceSettings()
      .then((service) => {
        serviceHost.value = service.serviceHost
      })
      .catch((error) => console.error('[Start] service settings unavailable:', error))
    await Promise.all([loading, version, host])
  }

  function unmount(): void {
    startEpoch++
    setStartViewHandle(null)
    stopPreview()
    liveBusy.value = false
    chat.close()
    void resize.narrow()
    if (state.value === 'live' || state.value === 'connecting') session.destroy().catch(() => {})
  }

  return {
    // state
    state, sources, selectedId, switchingId, micOn, micDevice, availableMics, producerId, producerSession,
    viewerCount, peakViewers, liveSince, lastSession, errorBanner, noticeBanner, remoteBanner, pickerOpen,
    settingsOpen, versionLabel, previewFrame, liveQuality, shown, share, viewerAddress, banner, updateStatus,
    visibility: computed(() => settings.visibility),
    quality: computed(() => quality.effectivePick),
    chat,
    // work
    mount, unmount, loadSources, loadMics, goLive, teardown, remoteStart, remoteStop, onStart, onSelect,
    switchSource, toggleMic, onPicked, startRecording, stopRecording, openRecordings, openViewer, logout,
    checkUpdate,
    pickMic: (id: string) => void (micDevice.value = id),
    pickVisibility: (value: Visibility) => void settings.setVisibility(value),
    pickQuality: (id: PresetId) => quality.pick(id),
    dismissNotice: () => void (noticeBanner.value = ''),
    dismissRemote: () => void (remoteBanner.value = ''),
  }
}

export type StartView = ReturnType<typeof useStartView>
