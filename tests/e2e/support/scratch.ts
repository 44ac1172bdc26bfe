import { readdirSync, readFileSync, rmSync } from 'node:fs'

// The processes whose home or cache folder lies in `dir` (the program and its web processes of a run there).
function processesUsing(dir: string): number[] {
  const inside = (value: string) => value === dir || value.startsWith(`${dir}/`)
  const found: number[] = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue
    try {
      const env = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0')
      if (env.some((line) => (line.startsWith('HOME=') || line.startsWith('XDG_CACHE_HOME=')) && inside(line.slice(line.indexOf('=') + 1)))) {
        found.push(Number(entry))
      }
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found
}

const pause = (ms: number) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms)

// A test's scratch folder is removed after the program has been told to close, but its web process can
// still be writing its shader cache for a while after the session is gone (seconds on a loaded machine): an
// rmdir then finds the folder refilled. So the removal first waits (up to 20 s) for the processes that live
// in the folder to end, then retries for a few seconds, without hiding a folder that really cannot go.
export function removeScratch(dir: string) {
  const deadline = Date.now() + 20_000
  while (processesUsing(dir).length > 0 && Date.now() < deadline) pause(100)
  rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 })
}
