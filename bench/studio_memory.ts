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
import { growthPercent, growthText, printGoals } from './goals'

const [binaryArg, roundsArg, ...earlier] = process.argv.slice(2)
const binaries = [resolve(binaryArg ?? 'build/kelvane'), ...earlier.map((b) => resolve(b))]
const rounds = Number(roundsArg ?? 3)
const RECORDING_SECS = 20
const PLAY_MS = 8000
const SETTLE_MS = 3000

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms))
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')

// The web process's figures of one program: the text printed for it, and its size on the Start screen before the
// first visit and after leaving the Clip Studio each time.
interface Measured {
  text: string
  startMiB: number
  leftMiB: number[]
}

async function measure(binary: string, recording: string, service: Awaited<ReturnType<typeof startService>>, display: string): Promise<Measured> {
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
    const startMiB = residentMiB(web)
    const leftMiB: number[] = []
    const figures = [`start screen ${startMiB.toFixed(0)}`]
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
      leftMiB.push(residentMiB(web))
      figures.push(`playing ${playing.toFixed(0)} -> left ${leftMiB[leftMiB.length - 1].toFixed(0)}`)
    }
    return { text: figures.join(', '), startMiB, leftMiB }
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
    const measured: Measured[] = []
    for (const binary of binaries) {
      measured.push(await measure(binary, recordings, service, xvfb.display))
      console.log(`[memory] ${binary}: web process resident MiB: ${measured[measured.length - 1].text} (load ${loadAverage()})`)
    }
    printGoals(binaries, [{
      goal: 'web process after leaving the Clip Studio, each time: within 10 % of before the first visit',
      cells: measured.map((m) => ({
        figure: m.leftMiB.map((left) => growthText(m.startMiB, left)).join(', '),
        met: m.leftMiB.every((left) => growthPercent(m.startMiB, left) <= 10),
      })),
    }])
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
