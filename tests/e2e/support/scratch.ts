import { rmSync } from 'node:fs'

// A test's scratch folder is removed after the program has been told to close, but its web process can
// still be writing its shader cache for a moment after the session is gone: an rmdir then finds the folder
// refilled. Retrying for a few seconds outlasts that without hiding a folder that really cannot go.
export function removeScratch(dir: string) {
  rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 })
}
