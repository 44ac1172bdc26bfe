// The web process's resident memory around the Clip Studio, in the real program window: on the Start screen
// after sign-in, with a 1080p recording open and played in the Clip Studio, and after leaving it for the
// Start screen again, a few times in a row. Each given program is measured in turn (this build, and an earlier
// one to compare), so both see the same machine.
//
//   bench/studio_memory.sh [rounds, default 3] [earlier build's kelvane ...]
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { startService } from '../tests/fake-service/service.js'
import { startProgram } from '../tests/e2e/support/webdriver'
import { startXvfb } from '../tests/e2e/support/xvfb'
import { removeScratch } from '../tests/e2e/support/scratch'
import { testServicesEnv } from '../tests/e2e/support/program_env'
import { findProgramProcesses, residentMiB } from '../tests/e2e/support/processes'
import { until } from '../tests/e2e/support/waiting'
import { signInToStart, writeTestRecording } from '../tests/e2e/support/studio'

const [binaryArg, roundsArg, ...earlier] = process.argv.slice(2)
const binaries = [resolve(binaryArg ?? 'build/kelvane'), ...earlier.map((b) => resolve(b))]
const rounds = Number(roundsArg ?? 3)
const RECORDING_SECS = 20
const PLAY_MS = 8000
const SETTLE_MS = 3000

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms))
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')

async function measure(binary: string, recording: string, service: Awaited<ReturnType<typeof startService>>, display: string): Promise<string> {
  const home = mkdtempSync(join(tmpdir(), 'kelvane-studio-memory-'))
  const data = join(home, 'data', 'com.kelvane.app')
  mkdirSync(data, { recursive: true })
  writeFileSync(join(data, 'settings.json'), JSON.stringify({ recordingPath: recording }))
  const program = await startProgram({ binary, display, env: testServicesEnv(home, service) })
  const page = <T>(script: string) => program.execute<T>(script)
  try {
    await signInToStart(program)
    await pause(SETTLE_MS)
    const { web } = (await until('the program processes', () => findProgramProcesses(home)))!
    const figures = [`start screen ${residentMiB(web).toFixed(0)}`]
    for (let round = 0; round < rounds; round++) {
      await page(`location.hash = '#/editor'`)
      await until('the recordings list', () => page<boolean>(`return document.querySelectorAll('.recording').length === 1`))
      await program.click('.recording')
      await until('the metadata', () => page<boolean>(`const v = document.querySelector('video'); return !!v && v.readyState >= 2`))
      await program.click('.transport-play')
      await until('the picture to run', () => page<boolean>(`const v = document.querySelector('video'); return !v.paused && v.currentTime > 0.5`), 15_000)
      await pause(PLAY_MS)
      const playing = residentMiB(web)
      await page(`location.hash = '#/start'`)
      await until('the start screen', () => page<boolean>(`return location.hash === '#/start' && !document.querySelector('video')`))
      await pause(SETTLE_MS)
      figures.push(`playing ${playing.toFixed(0)} -> left ${residentMiB(web).toFixed(0)}`)
    }
    return figures.join(', ')
  } finally {
    await program.close()
    removeScratch(home)
  }
}

async function main(): Promise<void> {
  const work = mkdtempSync(join(tmpdir(), 'kelvane-studio-memory-rec-'))
  const recordings = join(work, 'Videos')
  mkdirSync(recordings)
  writeTestRecording(join(recordings, 'Session 1.mp4'), RECORDING_SECS)
  const service = await startService({ areas: ['auth', 'autopost'], mediaServer: false })
  const xvfb = await startXvfb()
  try {
    for (const binary of binaries) {
      const figures = await measure(binary, recordings, service, xvfb.display)
      console.log(`[memory] ${binary}: web process resident MiB: ${figures} (load ${loadAverage()})`)
    }
  } finally {
    await xvfb.stop()
    await service.stop()
    removeScratch(work)
  }
}

main().catch((error) => {
  console.error(error)
  process.exitCode = 1
})
