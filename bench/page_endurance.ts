// Endurance through the page in the real window: 20 go-live/stop cycles with clicks, then N minutes live at
// 1080p60 with the preview and the chat open (a viewer's message every 10 s), against the fake service and
// media server. Prints the video frames per second the media server received, the program's and the web
// process's resident memory at start, after the cycles and at the end, their threads and open descriptors
// before and after, and whether anything was still sent after the last stop.
//
//   bench/page_endurance.sh [minutes, default 30] [cycles, default 20]
import { mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { startService } from '../tests/fake-service/service.js'
import { startPulse } from '../tests/e2e/support/pulse'
import { startProgram, type ProgramSession } from '../tests/e2e/support/webdriver'
import { startXvfb, stopChild } from '../tests/e2e/support/xvfb'
import { removeScratch } from '../tests/e2e/support/scratch'
import { paintedWindow, testServicesEnv, windowTitled, writeStoreFiles } from '../tests/e2e/support/program_env'
import { findProgramProcesses, threadNames, type ProgramProcesses } from '../tests/e2e/support/processes'
import { growthPercent, growthText, printGoals } from './goals'

const binary = resolve(process.argv[2] ?? 'build/kelvane')
const minutes = Number(process.argv[3] ?? 30)
const cycles = Number(process.argv[4] ?? 20)

async function until<T>(what: string, probe: () => Promise<T | null | undefined | false> | T | null | undefined | false, timeoutMs = 30_000): Promise<T> {
  const end = Date.now() + timeoutMs
  for (;;) {
    const value = await probe()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms))

interface Sample {
  residentMiB: number
  threads: number
  descriptors: number
  // Thread name -> how many threads have it.
  threadNames: Map<string, number>
}

function sample(pid: number): Sample {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const field = (name: string) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? 0)
  return { residentMiB: field('VmRSS') / 1024, threads: field('Threads'), descriptors: readdirSync(`/proc/${pid}/fd`).length, threadNames: threadNames(pid) }
}

// "name +2, other -1": the thread names whose count changed from `before` to `after`.
function threadChange(before: Map<string, number>, after: Map<string, number>): string {
  const changes: string[] = []
  for (const name of new Set([...before.keys(), ...after.keys()])) {
    const delta = (after.get(name) ?? 0) - (before.get(name) ?? 0)
    if (delta !== 0) changes.push(`${name} ${delta > 0 ? '+' : ''}${delta}`)
  }
  return changes.join(', ') || 'none'
}

// The program and its web process, found by the HOME this run gave them.
function processes(home: string): ProgramProcesses {
  const found = findProgramProcesses(home)
  if (!found) throw new Error('program processes not found')
  return found
}

async function main(): Promise<void> {
  const xvfb = await startXvfb(1920, 1080)
  const pulse = await startPulse()
  const service = await startService()
  const media = service.mediaServer
  const home = mkdtempSync(join(tmpdir(), 'kelvane-page-endurance-'))
  writeStoreFiles(home, { 'config.json': { sfuWsUrl: service.sfuWsUrl } })
  const game = paintedWindow(xvfb.display, { width: 1280, height: 720, framerate: 60, title: 'Endurance Game' })
  let program: ProgramSession | undefined
  let step = 'the start'
  try {
    program = await startProgram({
      binary,
      display: xvfb.display,
      env: { ...pulse.env, ...testServicesEnv(home, service, { KELVANE_UPDATER_ENDPOINT: service.updater.manifestUrl }) },
    })
    const p = program
    const text = () => p.execute<string>('return document.body.innerText')
    const showing = (needle: string, ms?: number) => until(`"${needle}"`, async () => (await text()).includes(needle), ms)
    const button = (label: string) => `//button[contains(normalize-space(.), '${label}')]`
    const videoPackets = () => media.receiver('video')?.stats().rtp.packets ?? 0
    // Pictures received: the RTP marker bits of every video transport.
    const frames = () => media.stats().filter((s: { kind: string }) => s.kind === 'video').reduce((sum: number, s: { rtp: { markers: number } }) => sum + s.rtp.markers, 0)
    // The program's own encoder rate lines ("enc=59.8fps") printed while live.
    const encoderRates = (from: number) => [...p.output().slice(from).matchAll(/\] src=[\d.]+fps {2}enc_in=[\d.]+fps {2}enc=([\d.]+)fps/g)].map((m) => Number(m[1]))
    const goLive = async () => {
      const transports = media.receivers.length
      await p.click(button('Start streaming'))
      await showing('Stop stream', 60_000)
      await until('video at the media server', () => media.receivers.length >= transports + 2 && videoPackets() > 30)
    }
    const stop = async () => {
      await p.click(button('Stop stream'))
      await showing('Start streaming')
      await until('the producers closed', () => media.producers().every((x: { closedAt: number | null }) => x.closedAt !== null))
    }

    await until('the sign-in form', () => p.execute<boolean>('return !!document.querySelector(\'input[aria-label="E-mail"]\')'))
    await p.type('input[aria-label="E-mail"]', service.users[0].email)
    await p.type('input[aria-label="Password"]', service.users[0].password)
    await p.click('button.login-submit')
    await showing('Start streaming')
    // The picker lists the windows once as it opens: the game's window must carry its title by then.
    await until('the game window with its title', () => windowTitled(xvfb.display, 'Endurance Game'), 60_000)
    // Until the quick sources are listed, the picker's button fills their row alone; when they arrive it moves
    // to the row's end, and a click aimed at its old centre opens nothing. So the click waits for the list.
    await showing('Endurance Game', 60_000)
    const pickerOpened = Date.now()
    await p.click(button('Other window…'))
    await showing('Select a window to capture')
    const card = "//div[contains(@class, 'picker-card')][contains(., 'Endurance Game')]"
    await until('the game in the picker', () =>
      p.execute<boolean>(`return !document.body.innerText.includes('Scanning windows…') &&
        !!document.evaluate(${JSON.stringify(card)}, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue`), 60_000)
    const pickerSeconds = (Date.now() - pickerOpened) / 1000
    await p.hover(card)
    await p.click(`${card}//button[contains(., 'Select')]`)
    await p.click('//div[contains(@class, "setup-row")][contains(., "Quality")]//button')
    await p.click(button('1080p60'))
    await pause(2000)

    const { program: programPid, web: webPid } = processes(home)
    const start = { program: sample(programPid), web: sample(webPid) }

    let afterFirst = start
    const cycleStart = Date.now()
    for (let cycle = 0; cycle < cycles; cycle++) {
      step = `go-live/stop cycle ${cycle + 1} of ${cycles}`
      await goLive()
      await stop()
      // Pools that start once (a garbage collector's helpers, say) show up after the first cycle; a leak grows
      // with every cycle after it.
      if (cycle === 0) {
        await pause(2000)
        afterFirst = { program: sample(programPid), web: sample(webPid) }
      }
    }
    step = 'the live run'
    const cycleSeconds = (Date.now() - cycleStart) / 1000
    await pause(2000)
    const afterCycles = { program: sample(programPid), web: sample(webPid) }

    await goLive()
    const framesBefore = frames()
    const outputBefore = p.output().length
    const liveStart = Date.now()
    const liveEnd = liveStart + minutes * 60_000
    const producerId = media.producers().find((x: { kind: string; closedAt: number | null }) => x.kind === 'video' && x.closedAt === null).id
    let messages = 0
    const perMinute: number[] = []
    // Resident memory at the end of each live minute: growth that levels off or keeps on.
    const minuteMiB = { program: [] as number[], web: [] as number[] }
    let minuteFrames = frames()
    let nextMinute = liveStart + 60_000
    while (Date.now() < liveEnd) {
      await pause(Math.min(10_000, liveEnd - Date.now()))
      service.chat.addViewerMessage(producerId, { userId: 2, name: 'Viewer', body: `message ${++messages}` })
      if (Date.now() >= nextMinute) {
        perMinute.push((frames() - minuteFrames) / 60)
        minuteMiB.program.push(sample(programPid).residentMiB)
        minuteMiB.web.push(sample(webPid).residentMiB)
        minuteFrames = frames()
        nextMinute += 60_000
      }
    }
    const liveSeconds = (Date.now() - liveStart) / 1000
    const liveFrames = frames() - framesBefore
    const rates = encoderRates(outputBefore)
    const chatShown = (await text()).includes(`message ${messages}`)
    const live = { program: sample(programPid), web: sample(webPid) }
    await stop()
    await pause(2000)
    const end = { program: sample(programPid), web: sample(webPid) }
    const packets = videoPackets()
    await pause(2000)
    const sentAfterStop = videoPackets() - packets

    const growth = (a: number, b: number) => `${(((b - a) / a) * 100).toFixed(1)} %`
    console.log(`[figure] the picker showed the game's card ${pickerSeconds.toFixed(1)} s after the click`)
    console.log(`[figure] ${cycles} go-live/stop cycles through the page: ${cycleSeconds.toFixed(1)} s (${(cycleSeconds / cycles).toFixed(2)} s each)`)
    console.log(`[figure] ${minutes} min live at 1080p60 with preview and chat: ${(liveFrames / liveSeconds).toFixed(2)} frames/s received over ${liveSeconds.toFixed(0)} s` +
      (perMinute.length ? ` (per minute: min ${Math.min(...perMinute).toFixed(1)}, max ${Math.max(...perMinute).toFixed(1)})` : '') +
      `; ${messages} chat messages, the last ${chatShown ? 'shown' : 'NOT shown'}`)
    if (rates.length) {
      console.log(`[figure] the program's encoder rate lines while live: mean ${(rates.reduce((a, b) => a + b, 0) / rates.length).toFixed(2)} fps, ` +
        `min ${Math.min(...rates).toFixed(1)} over ${rates.length} lines`)
    }
    for (const which of ['program', 'web'] as const) {
      console.log(`[figure] ${which === 'program' ? 'program' : 'web process'} resident MiB: start ${start[which].residentMiB.toFixed(1)}, ` +
        `after cycles ${afterCycles[which].residentMiB.toFixed(1)} (${growth(start[which].residentMiB, afterCycles[which].residentMiB)}), ` +
        `live at the end ${live[which].residentMiB.toFixed(1)}, after the last stop ${end[which].residentMiB.toFixed(1)} ` +
        `(${growth(start[which].residentMiB, end[which].residentMiB)} from start, ${growth(afterCycles[which].residentMiB, end[which].residentMiB)} from after the cycles)`)
      console.log(`[figure] ${which === 'program' ? 'program' : 'web process'} threads ${start[which].threads} -> ${end[which].threads} ` +
        `(${afterFirst[which].threads} after the first cycle, ${afterCycles[which].threads} after the last; ` +
        `by name from the first cycle to the last stop: ${threadChange(afterFirst[which].threadNames, end[which].threadNames)}), ` +
        `descriptors ${start[which].descriptors} -> ${end[which].descriptors}; threads by name after the cycles: ` +
        `${threadChange(start[which].threadNames, afterCycles[which].threadNames)}, after the last stop: ` +
        `${threadChange(start[which].threadNames, end[which].threadNames)}`)
    }
    for (const which of ['program', 'web'] as const) {
      if (minuteMiB[which].length) {
        console.log(`[figure] ${which === 'program' ? 'program' : 'web process'} resident MiB at each live minute: ${minuteMiB[which].map((m) => m.toFixed(0)).join(' ')}`)
      }
    }
    console.log(`[figure] video packets after the last stop: ${sentAfterStop}`)
    // No growth over the cycles, counted from after the first one (what a first go-live starts once, a pool of
    // threads or a decoder's tables, is not growth); resident memory moves by a few MiB from one reading to the
    // next, so up to 1 % counts as none.
    const web = (s: { web: Sample }) => s.web.residentMiB
    printGoals(['this build'], [
      {
        goal: `web process over ${cycles} go-live/stop cycles: no growth (at most +1 % from after the first)`,
        cells: [{
          figure: `${growthText(web(afterFirst), web(afterCycles))} (${growthText(web(start), web(afterCycles))} from the start)`,
          met: growthPercent(web(afterFirst), web(afterCycles)) <= 1,
        }],
      },
      {
        goal: `web process after the ${minutes} min live and its stop: within 10 % of the start`,
        cells: [{ figure: growthText(web(start), web(end)), met: growthPercent(web(start), web(end)) <= 10 }],
      },
    ])
    // Threads and descriptors of a stream still open after the last stop show up here.
    for (const which of ['program', 'web'] as const) {
      if (end[which].threads > start[which].threads || end[which].descriptors > start[which].descriptors) {
        console.log(`LEFT RUNNING: ${which} has ${end[which].threads - start[which].threads} threads and ` +
          `${end[which].descriptors - start[which].descriptors} descriptors more than at the start ` +
          `(threads by name: ${threadChange(start[which].threadNames, end[which].threadNames)})`)
      }
    }
  } catch (error) {
    // What the page showed and what the program printed last, to tell a fault from a slow machine.
    console.error(`failed during ${step}`)
    if (program) {
      try {
        console.error(`the page showed:\n${await program.execute<string>('return document.body.innerText')}`)
        writeFileSync(join(tmpdir(), 'kelvane-page-endurance-failure.png'), await program.screenshot())
        console.error(`its picture: ${join(tmpdir(), 'kelvane-page-endurance-failure.png')}`)
      } catch {
        // The page no longer answers.
      }
      console.error(`the program's last output:\n${program.output().slice(-6000)}`)
    }
    throw error
  } finally {
    await program?.close()
    await stopChild(game)
    await service.stop()
    await pulse.stop()
    await xvfb.stop()
    removeScratch(home)
  }
}

main().catch((error) => {
  console.error(error)
  process.exitCode = 1
})
