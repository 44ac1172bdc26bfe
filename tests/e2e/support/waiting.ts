// Bounded waits of the real-window tests, and the processes a test has to find by their executable.
import { readdirSync, readlinkSync } from 'node:fs'

// Asks `probe` every 100 ms until it answers something truthy, for at least one try and at most `timeoutMs`.
// A probe that throws (a page not ready, an element not there yet) is asked again; the last error is named
// when the time runs out.
export async function until<T>(
  what: string,
  probe: () => Promise<T | null | undefined | false> | T | null | undefined | false,
  timeoutMs = 20_000,
): Promise<T> {
  const end = Date.now() + timeoutMs
  let last: unknown
  for (;;) {
    try {
      const value = await probe()
      if (value) return value
    } catch (error) {
      last = error
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

// The processes running `executable` (by /proc/<pid>/exe), so that a restarted program can be found and ended.
export function pidsRunning(executable: string): number[] {
  const pids: number[] = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === executable) pids.push(Number(entry))
    } catch {
      // Gone, or not ours to read.
    }
  }
  return pids
}
