// The page-wide update state, the background checks and the installation.
import { markRaw, reactive } from 'vue'
import { errorMessage } from '../app/errorMessage'
import { relaunch } from '../native/process'
import { check, type DownloadEvent } from '../native/updater'
import { getCurrentWindow } from '../native/window'

export interface AvailableUpdate {
  version: string
}

// What the updater's check hands back: an update that can also install itself.
interface InstallableUpdate extends AvailableUpdate {
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>
}

export const updateState = reactive({
  availableUpdate: null as AvailableUpdate | null,
  unsupportedMessage: null as string | null,
  dismissedVersion: null as string | null,
  updateStatus: '',
  updating: false,
  updateProgress: null as number | null,
  lastBackgroundCheck: 0,
})

export const BACKGROUND_CHECK_INTERVAL_MS = 4 * 60 * 60 * 1000
export const MIN_BACKGROUND_CHECK_GAP_MS = 30 * 60 * 1000

const UNSUPPORTED_TEXT = 'This version of Kelvane is no longer supported.'

// Counts installations begun, so that a check answering late can tell whether one began meanwhile.
let installsBegun = 0

export function markUnsupported(message?: string | null): void {
  updateState.unsupportedMessage = message ? message : UNSUPPORTED_TEXT
}

function installable(update: AvailableUpdate | null): update is InstallableUpdate {
  return update !== null && typeof (update as Partial<InstallableUpdate>).downloadAndInstall === 'function'
}

export async function checkInBackground(): Promise<void> {
  if (updateState.updating || updateState.unsupportedMessage) return
  const now = Date.now()
  if (now - updateState.lastBackgroundCheck < MIN_BACKGROUND_CHECK_GAP_MS) return
  // Noted before asking, so a failed check counts as well.
  updateState.lastBackgroundCheck = now
  const installsBefore = installsBegun
  try {
    const update = await check()
    if (installsBegun === installsBefore) updateState.availableUpdate = update ? markRaw(update) : null
  } catch (error) {
    console.warn('[Updater] Background check failed:', error)
  }
}

// Returns the function that stops the checks.
export function startUpdateChecks(): () => void {
  void checkInBackground()
  const timer = setInterval(() => void checkInBackground(), BACKGROUND_CHECK_INTERVAL_MS)

  let stopped = false
  let stopListening: (() => void) | null = null
  const onFocus = ({ payload }: { payload: boolean }) => {
    if (payload) void checkInBackground()
  }
  Promise.resolve()
    .then(() => getCurrentWindow().onFocusChanged(onFocus))
    .then(
      (unlisten) => {
        if (stopped) unlisten()
        else stopListening = unlisten
      },
      // Without the focus events the 4-hour checks still run.
      () => {},
    )

  return () => {
    stopped = true
    clearInterval(timer)
    stopListening?.()
    stopListening = null
  }
}

// true when the program is restarting.
export async function installUpdate(): Promise<boolean> {
  if (updateState.updating) return false
  updateState.updating = true
  installsBegun += 1
  updateState.updateProgress = null
  updateState.updateStatus = 'Checking for updates…'
  try {
    const known = updateState.availableUpdate
    const update = installable(known) ? known : await check()
    if (!update) {
      updateState.updateStatus = 'You are on the latest version.'
      return false
    }
    updateState.updateStatus = `Downloading ${update.version}…`
    let total = 0
    let received = 0
    await update.downloadAndInstall((event) => {
      switch (event.event) {
        case 'Started':
          total = event.data.contentLength ?? 0
          break
        case 'Progress':
          received += event.data.chunkLength
          if (total > 0) updateState.updateProgress = Math.min(received / total, 1)
          break
        case 'Finished':
          updateState.updateProgress = 1
          break
      }
    })
    updateState.updateStatus = 'Installed. Restarting…'
    await relaunch()
    return true
  } catch (error) {
    console.error('[Updater] Failed:', error)
    updateState.updateStatus = `Update failed: ${errorMessage(error)}`
    return false
  } finally {
    updateState.updating = false
  }
}
