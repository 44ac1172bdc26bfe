// The page-wide update state, the background checks and the installation.
// Interface fixed for every screen; the page-frame work completes the bodies.
import { reactive } from 'vue'

export interface AvailableUpdate {
  version: string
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

export function markUnsupported(message?: string | null): void {
  updateState.unsupportedMessage = message ? message : 'This version of Kelvane is no longer supported.'
}

export async function checkInBackground(): Promise<void> {}

// Returns the function that stops the checks.
export function startUpdateChecks(): () => void {
  return () => {}
}

// true when the program is restarting.
export async function installUpdate(): Promise<boolean> {
  return false
}
