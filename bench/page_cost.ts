// What the whole program costs while live with its window open, next to the program alone and a pipeline of
// stock elements doing the same work. In one run, alternating round by round at 720p30 and 1080p60 while a
// 1280 x 720 game window plays at 60 frames a second:
//   - the whole program (the program and its web process) live with the dashboard open, in the window the
//     page gives itself live (it opens at 1080 x 600 and widens for the chat), and at 1080p60 also in a
//     1920 x 1080 window, each with the compositing it picks on this machine, for this build and for an
//     earlier builds when given (KELVANE_BENCH_EARLIER), taking turns;
//   - the program alone through kelvane-invoke, asked for get_preview_frame every 66 ms as the page asks;
//   - gst-launch-1.0 capturing the same window through videoconvert, videoscale, x264enc with the program's
//     settings, Opus from the system sound, RTP over UDP;
// and the ratios to the stock pipeline, in cores and in CPU time per picture received (every span counts the
// pictures that reached its receiver: a capture that cannot keep the rate, like the stock one at 1080p60 here,
// sends fewer for its cores). CPU is read from /proc over each measured span; the web process's
// share of Mesa's CPU rasteriser threads is shown apart. For the live dashboard the animation frames the page
// ran are counted as well, with the web process's CPU per frame: a page starved by a loaded machine runs fewer
// frames and so shows fewer cores for the same work per frame. Resident memory of the web process before going
// live and after each stop (3 s after it and again KELVANE_BENCH_SETTLE_MS later, 20 s by default) shows
// whether what a live span takes is given back.
//
//   bench/page_cost.sh [seconds per span, default 15] [rounds, default 2]
//   KELVANE_BENCH_EARLIER=/path/to/an/earlier/build/kelvane adds that program's figures (with its own page);
//   several, each with its own label, as "label=/path/kelvane:other=/path/kelvane" (without a label: "earlier build").
import { spawn, type ChildProcess } from 'node:child_process'
import { createSocket } from 'node:dgram'
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { startService } from '../tests/fake-service/service.js'
import { startFakeMediaServer } from '../tests/fake-service/media-server.js'
import { startPulse } from '../tests/e2e/support/pulse'
import { startProgram, type ProgramSession } from '../tests/e2e/support/webdriver'
import { startXvfb, stopChild } from '../tests/e2e/support/xvfb'
import { removeScratch } from '../tests/e2e/support/scratch'
import { paintedWindow, testServicesEnv, windowTitled, writeStoreFiles } from '../tests/e2e/support/program_env'
import { cpuSeconds, cpuSecondsByThreadName, findProgramProcesses, residentMiB } from '../tests/e2e/support/processes'
import { until } from '../tests/e2e/support/waiting'
import { growthPercent, growthText, printGoals, type GoalRow } from './goals'

const binary = resolve(process.argv[2] ?? 'build/kelvane')
const invokeBinary = resolve(process.argv[3] ?? 'build/kelvane-invoke')
const seconds = Number(process.argv[4] ?? 15)
const rounds = Number(process.argv[5] ?? 2)
const earlier = (process.env.KELVANE_BENCH_EARLIER ?? '')
  .split(':')
  .filter((entry) => entry)
  .map((entry) => {
    const at = entry.indexOf('=')
    return at < 0 ? { label: 'earlier build', path: entry } : { label: entry.slice(0, at), path: entry.slice(at + 1) }
  })

const WARM_UP_MS = 5000
// How long after a stop the web process's memory is read again.
const SETTLE_MS = Number(process.env.KELVANE_BENCH_SETTLE_MS ?? 20_000)
const PREVIEW_POLL_MS = 66
const GAME_TITLE = 'Cost Game'
// Without a compositing window manager a window's covered parts cannot be captured, so the program's window
// stands on the right half of a screen twice as wide as a monitor, clear of the game at the left.
const SCREEN = { width: 3840, height: 1080 }
const PROGRAM_X = 1920
// The window the program opens with; live, the page widens it by the chat's width (to 1080 x 600).
const DASHBOARD_WINDOW = { width: 800, height: 600 }
const MAXIMISED_WINDOW = { width: 1920, height: 1080 }
// With KELVANE_BENCH_SPLIT=1, the 1080p60 span of each program is measured again with parts of the page
// stopped from outside, to show what each costs: the level meters' painting, its CSS animations and frame
// loop, and the preview picture.
const split = process.env.KELVANE_BENCH_SPLIT === '1'
// With KELVANE_BENCH_SCREENSHOTS=<folder>, the dashboard of each program live at each preset, and maximised at
// 1080p60, as PNG files.
const screenshots = process.env.KELVANE_BENCH_SCREENSHOTS
// With KELVANE_BENCH_PERF=<folder>, after the measured 1080p60 spans of each program, a profile of the program
// and of its web process over one more span (perf record, call graphs), outside the measured figures.
const perfFolder = process.env.KELVANE_BENCH_PERF
// With KELVANE_BENCH_STATES=<file.json>, a list of { "name", "set", "unset" } (page scripts), the 1080p60 span of
// each program is measured again in each state in turn: set, measured, unset. For trying out what a change to
// the page would save before making it; a state may leave a text in window.__benchReport (what it saw of the
// page meanwhile), printed after its span. bench/page_states.json holds states that split the live page's cost
// into its parts (the preview, the frame loops, the microphone meter).
const states: { name: string; set: string; unset: string }[] = process.env.KELVANE_BENCH_STATES
  ? JSON.parse(readFileSync(process.env.KELVANE_BENCH_STATES, 'utf8'))
  : []

interface Preset {
  name: '720p30' | '1080p60'
  width: number
  height: number
  fps: number
  bitrateKbps: number
}
const PRESETS: Preset[] = [
  { name: '720p30', width: 1280, height: 720, fps: 30, bitrateKbps: 3500 },
  { name: '1080p60', width: 1920, height: 1080, fps: 60, bitrateKbps: 8000 },
]

interface Variant {
  label: string
  binary: string
  env: Record<string, string>
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms))
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')

// Figures of one measured span, by row label: cores of each process and of the web process's rasteriser.
type Span = Record<string, number>
const results = new Map<string, Span[]>()
// The rows the goals are read from, by "variant|preset|window" or "variant|preset|maximised", and the web
// process's memory before going live and settled after each stop, by "variant|preset", over all rounds.
const goalRows = new Map<string, string>()
const memory = new Map<string, { idle: number; settled: number }[]>()
// What made a program's session end before all its spans were measured, by variant.
const failures = new Map<string, string[]>()
const loads: string[] = []
function record(row: string, span: Span): void {
  results.set(row, [...(results.get(row) ?? []), span])
  console.log(`[span] ${row}: ${Object.entries(span).map(([k, v]) => `${k} ${v.toFixed(3)}`).join(', ')} (load ${loadAverage()})`)
}

// Pictures the media server received (the RTP marker bits of every video transport), to tell a span whose
// stream kept its rate from one whose capture fell behind.
let receivedFrames: (() => number) | null = null

// The pictures a fake media server has received over all its video transports.
function videoFramesAt(media: { stats(): { kind: string; rtp: { markers: number } }[] }): number {
  return media.stats().filter((x) => x.kind === 'video').reduce((sum, x) => sum + x.rtp.markers, 0)
}

// With `page`, the animation frames the page ran over the span are counted too, and the web process's CPU per
// frame: on a loaded machine the page runs fewer frames, so its cores alone understate what each costs.
// For each process named in `threadsOf`, its cores by thread name are printed on a line of their own before the
// span's row (the web process's rasteriser threads are also a column): which of the engine's threads does the
// work (its main thread, audio, decoding), and what the program's window thread adds to its pipelines' threads
// when the page is open.
async function measure(pids: Record<string, number>, threadsOf: string[] = [], page?: ProgramSession): Promise<Span> {
  const framesBefore = receivedFrames?.() ?? 0
  if (page) await page.execute(`window.__benchFrames = 0;
    if (!window.__benchCounting) { window.__benchCounting = true; const count = () => { window.__benchFrames++; requestAnimationFrame(count) }; requestAnimationFrame(count) }`)
  const threadsBefore = new Map(threadsOf.map((k) => [k, cpuSecondsByThreadName(pids[k])]))
  const before = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, cpuSeconds(pid)]))
  const start = Date.now()
  await pause(seconds * 1000)
  const wall = (Date.now() - start) / 1000
  const span: Span = {}
  let total = 0
  for (const [k, pid] of Object.entries(pids)) {
    span[k] = (cpuSeconds(pid) - before[k]) / wall
    total += span[k]
  }
  if (Object.keys(pids).length > 1) span.total = total
  for (const k of threadsOf) {
    const earlierByThread = threadsBefore.get(k)!
    const byThread = [...cpuSecondsByThreadName(pids[k])]
      .map(([name, used]) => [name, (used - (earlierByThread.get(name) ?? 0)) / wall] as const)
      .sort((a, b) => b[1] - a[1])
    if (k === 'web') span.rasteriser = byThread.filter(([name]) => /^llvmpipe|^softpipe/.test(name)).reduce((sum, [, cores]) => sum + cores, 0)
    // Threads that ended within the span (the engine starts one per picture it decodes) are gone from the
    // list with what they used: what the process used beyond the listed threads is theirs.
    const listed = byThread.reduce((sum, [, cores]) => sum + cores, 0)
    console.log(`[threads] ${k}: ${byThread.filter(([, cores]) => cores >= 0.005).map(([name, cores]) => `${name} ${cores.toFixed(3)}`).join(', ')}` +
      `; threads that ended within the span ${Math.max(0, span[k] - listed).toFixed(3)}`)
  }
  if (receivedFrames) span['received frames/s'] = (receivedFrames() - framesBefore) / wall
  if (page) {
    span['page frames/s'] = (await page.execute<number>('return window.__benchFrames')) / wall
    if (span.web !== undefined && span['page frames/s'] > 0) span['web ms/frame'] = (span.web * 1000) / span['page frames/s']
  }
  loads.push(loadAverage())
  return span
}

// The stock pipeline: the same capture, conversion, scaling, encoder settings and sound.
async function measureStock(display: string, pulseEnv: Record<string, string>, preset: Preset, ports: { video: number; audio: number }): Promise<void> {
  const gop = preset.fps * 2
  const description =
    `ximagesrc xname="${GAME_TITLE}" use-damage=false show-pointer=true ! video/x-raw,framerate=${preset.fps}/1 ! queue ! videoconvert ! videoscale ` +
    `! video/x-raw,format=NV12,width=${preset.width},height=${preset.height} ! x264enc bitrate=${preset.bitrateKbps} tune=zerolatency ` +
    `speed-preset=superfast key-int-max=${gop} bframes=0 pass=cbr vbv-buf-capacity=400 aud=false option-string=filler=1:scenecut=0 ` +
    `! video/x-h264,profile=high ! rtph264pay pt=100 ssrc=2222 config-interval=-1 mtu=1400 aggregate-mode=zero-latency ` +
    `! udpsink host=127.0.0.1 port=${ports.video} sync=false async=false ` +
    `pulsesrc device=speakers.monitor ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ` +
    `! opusenc bitrate=128000 audio-type=generic inband-fec=true packet-loss-percentage=5 ! rtpopuspay pt=96 ssrc=1111 mtu=1400 ` +
    `! udpsink host=127.0.0.1 port=${ports.audio} sync=false async=false`
  // The stock pipeline's pictures are counted where it sends them (the RTP marker bits), as on a loaded machine its
  // capture may not keep the preset's rate, and its cores then stand for fewer pictures than the program's.
  let frames = 0
  const video = createSocket('udp4')
  video.on('message', (packet) => {
    if (packet.length > 1 && (packet[1] & 0x80) !== 0) frames++
  })
  await new Promise<void>((done) => video.bind(ports.video, '127.0.0.1', done))
  const child = spawn('sh', ['-c', `exec gst-launch-1.0 -q ${description}`], { env: { ...process.env, ...pulseEnv, DISPLAY: display }, stdio: 'ignore' })
  try {
    await pause(WARM_UP_MS)
    if (child.exitCode !== null) throw new Error('the stock pipeline ended early')
    receivedFrames = () => frames
    record(`${preset.name} stock gst-launch pipeline`, await measure({ pipeline: child.pid! }))
  } finally {
    receivedFrames = null
    await stopChild(child)
    video.close()
  }
}

// A line client of kelvane-invoke that keeps no answers it has handed out.
function invokeClient(env: Record<string, string>) {
  const child: ChildProcess = spawn(invokeBinary, [], { stdio: ['pipe', 'ignore', 'ignore', 'pipe'], env })
  const waiting = new Map<number, (line: { ok?: unknown; err?: unknown }) => void>()
  let buffer = ''
  child.stdio[3]!.on('data', (chunk: Buffer) => {
    buffer += chunk.toString()
    for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
      const line = JSON.parse(buffer.slice(0, end))
      buffer = buffer.slice(end + 1)
      waiting.get(line.id)?.(line)
      waiting.delete(line.id)
    }
  })
  let nextId = 0
  return {
    child,
    call(cmd: string, args: unknown = {}): Promise<{ ok?: unknown; err?: unknown }> {
      const id = ++nextId
      child.stdin!.write(JSON.stringify({ id, cmd, args }) + '\n')
      return new Promise((resolveCall, reject) => {
        const timer = setTimeout(() => reject(new Error(`${cmd}: no answer within 60 s`)), 60_000)
        waiting.set(id, (line) => {
          clearTimeout(timer)
          resolveCall(line)
        })
      })
    },
    async end(): Promise<void> {
      child.stdin!.end()
      await stopChild(child, 20_000)
    },
  }
}

async function measureInvoke(display: string, pulseEnv: Record<string, string>, preset: Preset): Promise<void> {
  const home = mkdtempSync(join(tmpdir(), 'kelvane-page-cost-invoke-'))
  // A media server of its own on plain WebSocket, as the program's own stream tests use.
  const media = await startFakeMediaServer()
  const client = invokeClient({ ...process.env, ...pulseEnv, DISPLAY: display, HOME: home, XDG_CACHE_HOME: join(home, 'cache'), XDG_DATA_HOME: join(home, 'data') })
  let polling = true
  try {
    const windows = (await client.call('list_windows')).ok as { id: number; title: string }[]
    const game = windows.find((w) => w.title.startsWith(GAME_TITLE))
    if (!game) throw new Error(`the game window is not listed: ${JSON.stringify(windows.map((w) => w.title))}`)
    const video = await requestTransport(media, 'video')
    const audio = await requestTransport(media, 'audio')
    const started = await client.call('start_stream', {
      videoHost: video.ip, videoRtpPort: video.port, videoRtcpPort: video.rtcpPort,
      audioHost: audio.ip, audioRtpPort: audio.port, audioRtcpPort: audio.rtcpPort,
      windowHandle: game.id, processPid: null, monitorIndex: null, micEnabled: false, micDeviceId: null, micInitiallyMuted: true,
      quality: { width: preset.width, height: preset.height, fps: preset.fps, bitrateKbps: preset.bitrateKbps },
    })
    if (!started.ok) throw new Error(`start_stream: ${JSON.stringify(started.err)}`)
    // As the page polls: one call in flight, a new one every 66 ms.
    let frames = 0
    const poller = (async () => {
      for (let i = 0; polling && i < 100_000; i++) {
        const asked = Date.now()
        const answer = await client.call('get_preview_frame')
        if (typeof answer.ok === 'string' && answer.ok) frames++
        await pause(Math.max(0, PREVIEW_POLL_MS - (Date.now() - asked)))
      }
    })()
    await pause(WARM_UP_MS)
    frames = 0
    receivedFrames = () => videoFramesAt(media)
    const span = await measure({ program: client.child.pid! }, ['program'])
    receivedFrames = null
    span['preview frames/s'] = frames / seconds
    polling = false
    await poller
    record(`${preset.name} program alone (kelvane-invoke, preview every 66 ms)`, span)
    await client.call('stop_stream')
  } finally {
    polling = false
    await client.end()
    await media.close()
    removeScratch(home)
  }
}

async function requestTransport(media: any, kind: 'video' | 'audio'): Promise<{ ip: string; port: number; rtcpPort: number }> {
  const support = await import('../tests/fake-service/test/support.js')
  return support.requestTransport(media, kind)
}

// One program session: signed in, the game chosen, then each preset live with the dashboard open.
async function measureProgram(variant: Variant, display: string, pulseEnv: Record<string, string>, service: any): Promise<void> {
  const media = service.mediaServer
  const home = mkdtempSync(join(tmpdir(), 'kelvane-page-cost-'))
  writeStoreFiles(home, { 'config.json': { sfuWsUrl: service.sfuWsUrl } })
  let program: ProgramSession | undefined
  try {
    program = await startProgram({ binary: variant.binary, display, env: { ...pulseEnv, ...testServicesEnv(home, service), ...variant.env } })
    const p = program
    const text = () => p.execute<string>('return document.body.innerText')
    const showing = (needle: string, ms = 30_000) => until(`"${needle}"`, async () => (await text()).includes(needle), ms)
    const button = (label: string) => `//button[contains(normalize-space(.), '${label}')]`
    await p.setWindowRect({ x: PROGRAM_X, y: 0, ...DASHBOARD_WINDOW })
    await until('the sign-in form', () => p.execute<boolean>('return !!document.querySelector(\'input[aria-label="E-mail"]\')'))
    await p.type('input[aria-label="E-mail"]', service.users[0].email)
    await p.type('input[aria-label="Password"]', service.users[0].password)
    await p.click('button.login-submit')
    await showing('Start streaming')
    await showing(GAME_TITLE, 60_000)
    await p.click(button('Other window…'))
    await showing('Select a window to capture')
    const card = `//div[contains(@class, 'picker-card')][contains(., '${GAME_TITLE}')]`
    await until('the game in the picker', () =>
      p.execute<boolean>(`return !document.body.innerText.includes('Scanning windows…') &&
        !!document.evaluate(${JSON.stringify(card)}, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue`), 60_000)
    await p.hover(card)
    await p.click(`${card}//button[contains(., 'Select')]`)
    await pause(2000)
    receivedFrames = () => videoFramesAt(media)
    const { program: programPid, web } = (await until('the program processes', () => findProgramProcesses(home)))!
    const idleMiB = residentMiB(web)
    for (const preset of PRESETS) {
      await p.click('//div[contains(@class, "setup-row")][contains(., "Quality")]//button')
      await p.click(button(preset.name))
      await pause(500)
      const packets = () => media.receiver('video')?.stats().rtp.packets ?? 0
      const transports = media.receivers.length
      await p.click(button('Start streaming'))
      await showing('Stop stream', 60_000)
      await until('video at the media server', () => media.receivers.length >= transports + 2 && packets() > 30, 30_000)
      // The preview shows the stream's picture once the first frames arrive.
      await until('the preview picture', () => p.execute<boolean>(
        `const img = document.querySelector('[data-test=preview] img'), canvas = document.querySelector('[data-test=preview] canvas');
         return (!!img && img.naturalWidth === 1920) || (!!canvas && canvas.width > 0)`), 30_000).catch(() => undefined)
      await pause(WARM_UP_MS)
      // Live, the page sizes its window itself (wider, for the chat); the row says the size it measured.
      const live = await p.windowRect()
      const row = `${preset.name} whole program, ${variant.label}, ${live.width} x ${live.height}`
      goalRows.set(`${variant.label}|${preset.name}|window`, row)
      record(row, await measure({ program: programPid, web }, ['web', 'program'], p))
      if (screenshots) await screenshot(p, `page-cost-${variant.label.replace(/\W+/g, '-')}-${preset.name}.png`)
      if (preset.name === '1080p60') {
        await p.setWindowRect({ x: PROGRAM_X, y: 0, ...MAXIMISED_WINDOW })
        await pause(WARM_UP_MS)
        const maximised = `${preset.name} whole program, ${variant.label}, ${MAXIMISED_WINDOW.width} x ${MAXIMISED_WINDOW.height}`
        goalRows.set(`${variant.label}|${preset.name}|maximised`, maximised)
        record(maximised, await measure({ program: programPid, web }, ['web', 'program'], p))
        if (screenshots) await screenshot(p, `page-cost-${variant.label.replace(/\W+/g, '-')}-${preset.name}-${MAXIMISED_WINDOW.width}x${MAXIMISED_WINDOW.height}.png`)
        await p.setWindowRect({ x: PROGRAM_X, y: 0, ...live })
        if (split) await measureParts(p, variant, preset, { program: programPid, web })
        for (const state of states) {
          await p.execute(state.set)
          await pause(2000)
          record(`${preset.name} whole program, ${variant.label}, ${live.width} x ${live.height}, ${state.name}`, await measure({ program: programPid, web }, ['web', 'program'], p))
          // A state can leave a text of its own there (what it saw of the page while measured).
          const report = await p.execute<string | null>('return window.__benchReport ?? null')
          if (report !== null) console.log(`[state] ${state.name}: ${report}`)
          await p.execute(`${state.unset}; window.__benchReport = null`)
          await pause(1000)
        }
        if (perfFolder) await profile(variant, preset, { program: programPid, web })
      }
      await p.click(button('Stop stream'))
      await showing('Start streaming')
      await pause(3000)
      const stopped = residentMiB(web)
      // What the engine keeps for a while (caches, an uncollected heap) is let go of over the next seconds.
      await pause(SETTLE_MS)
      const settled = residentMiB(web)
      memory.set(`${variant.label}|${preset.name}`, [...(memory.get(`${variant.label}|${preset.name}`) ?? []), { idle: idleMiB, settled }])
      console.log(
        `[memory] ${variant.label}: web process ${idleMiB.toFixed(0)} MiB before going live, ${stopped.toFixed(0)} MiB after the ${preset.name} stop, ${settled.toFixed(0)} MiB ${SETTLE_MS / 1000} s later`,
      )
    }
  } catch (error) {
    if (program) console.error(`the program's last output:\n${program.output().slice(-4000)}`)
    throw error
  } finally {
    receivedFrames = null
    await program?.close()
    removeScratch(home)
  }
}

async function screenshot(p: ProgramSession, name: string): Promise<void> {
  const file = join(screenshots!, name)
  writeFileSync(file, await p.screenshot())
  console.log(`[screenshot] ${file}`)
}

// The same span with the level meters left unpainted, then with the page's frame sources stopped from outside
// (its CSS animations and its frame loop, the frame counter among them), then also without the preview picture
// (taken out of the layout, so that it is neither decoded nor painted; its data still arrives).
async function measureParts(p: ProgramSession, variant: Variant, preset: Preset, pids: { program: number; web: number }): Promise<void> {
  // First the level meters alone left unpainted: their levels, bars and transitions still change every frame.
  await p.execute(`const style = document.createElement('style'); style.id = 'bench-meters-hidden';
    style.textContent = '.mixer-meter { visibility: hidden !important }'; document.head.append(style)`)
  await pause(2000)
  const shown = await p.windowRect()
  record(`${preset.name} whole program, ${variant.label}, ${shown.width} x ${shown.height}, level meters not painted (visibility: hidden)`, await measure(pids, ['web', 'program'], p))
  await p.execute(`document.getElementById('bench-meters-hidden').remove()`)
  // The frame loops' callbacks are held, not dropped, and handed back afterwards, so that the loops (the meters'
  // among them) run on in whatever is measured next.
  await p.execute(`window.__benchFrame = window.requestAnimationFrame; window.__benchHeld = [];
    window.requestAnimationFrame = (callback) => { window.__benchHeld.push(callback); return 0 };
    for (const animation of document.getAnimations()) animation.pause();`)
  await pause(2000)
  const live = await p.windowRect()
  record(`${preset.name} whole program, ${variant.label}, ${live.width} x ${live.height}, animations and frame loop stopped`, await measure(pids, ['web', 'program']))
  await p.execute(`document.querySelector('[data-test=preview]').style.display = 'none'`)
  await pause(2000)
  record(`${preset.name} whole program, ${variant.label}, ${live.width} x ${live.height}, also the preview taken out (display: none)`, await measure(pids, ['web', 'program']))
  await p.execute(`document.querySelector('[data-test=preview]').style.display = '';
    window.requestAnimationFrame = window.__benchFrame;
    for (const callback of window.__benchHeld.splice(0)) window.requestAnimationFrame(callback);
    for (const animation of document.getAnimations()) animation.play();`)
}

async function profile(variant: Variant, preset: Preset, pids: { program: number; web: number }): Promise<void> {
  const runs = Object.entries(pids).map(([name, pid]) => {
    const file = join(perfFolder!, `page-cost-${variant.label.replace(/\W+/g, '-')}-${preset.name}-${name}.data`)
    const child = spawn('perf', ['record', '-q', '-g', '-F', '499', '-p', String(pid), '-o', file, '--', 'sleep', String(seconds)], { stdio: 'ignore' })
    return new Promise<string>((done) => child.on('exit', () => done(file)))
  })
  for (const file of await Promise.all(runs)) console.log(`[profile] ${file}`)
}

function mean(values: number[]): number {
  return values.reduce((a, b) => a + b, 0) / Math.max(1, values.length)
}

async function main(): Promise<void> {
  const xvfb = await startXvfb(SCREEN.width, SCREEN.height)
  const pulse = await startPulse()
  const service = await startService()
  const game = paintedWindow(xvfb.display, { width: 1280, height: 720, framerate: 60, title: GAME_TITLE })
  // Each program with the compositing it picks on this machine; KELVANE_BENCH_GL=1 adds this build with GL
  // compositing forced.
  const variants: Variant[] = [{ label: 'this build', binary, env: {} }]
  if (process.env.KELVANE_BENCH_GL === '1') variants.push({ label: 'this build, GL compositing', binary, env: { KELVANE_WEB_COMPOSITING: 'gpu' } })
  variants.unshift(...earlier.map(({ label, path }) => ({ label, binary: resolve(path), env: {} })))
  try {
    await until('the game window with its title', () => windowTitled(xvfb.display, GAME_TITLE), 60_000)
    for (let round = 0; round < rounds; round++) {
      console.log(`[round] ${round + 1} of ${rounds}, load ${loadAverage()}`)
      // The order turns round each time, so that no kind always runs first on a machine whose load drifts.
      const order = round % 2 === 0 ? variants : [...variants].reverse()
      for (const preset of PRESETS) {
        await measureStock(xvfb.display, pulse.env, preset, { video: 47_000, audio: 47_002 })
        await measureInvoke(xvfb.display, pulse.env, preset)
      }
      for (const variant of order) {
        // A program whose page crashes or hangs (an earlier build can) is reported and the run goes on with the
        // others: its figures so far stay, the rest of its rows stay empty.
        try {
          await measureProgram(variant, xvfb.display, pulse.env, service)
        } catch (error) {
          const failure = `round ${round + 1}: ${error instanceof Error ? error.message : String(error)}`
          failures.set(variant.label, [...(failures.get(variant.label) ?? []), failure])
          console.log(`[failed] ${variant.label}, ${failure}`)
        }
      }
    }
  } finally {
    await stopChild(game)
    await service.stop()
    await pulse.stop()
    await xvfb.stop()
  }

  console.log(`\nmean cores over ${rounds} rounds of ${seconds} s spans; load average during the spans: ${loads.join(' | ')}`)
  for (const preset of PRESETS) {
    const stockSpans = results.get(`${preset.name} stock gst-launch pipeline`) ?? []
    const stock = mean(stockSpans.map((s) => s.pipeline))
    // CPU time per picture that reached its receiver, beside the cores: the two differ where a pipeline kept
    // fewer pictures than the preset's rate.
    const perFrame = (cores: number, fps: number) => (fps > 0 ? (cores * 1000) / fps : NaN)
    const stockFps = mean(stockSpans.map((s) => s['received frames/s']))
    const stockFrame = perFrame(stock, stockFps)
    console.log(`\n${preset.name}: stock gst-launch pipeline ${stock.toFixed(2)} cores, ` +
      `${stockFps.toFixed(1)} frames/s received, ${stockFrame.toFixed(1)} ms a frame`)
    for (const [row, spans] of results) {
      if (!row.startsWith(preset.name) || row.includes('stock')) continue
      const total = mean(spans.map((s) => s.total ?? s.program))
      const frame = perFrame(total, mean(spans.map((s) => s['received frames/s'])))
      const parts = Object.keys(spans[0]).map((k) => `${k} ${mean(spans.map((s) => s[k])).toFixed(2)}`).join(', ')
      console.log(`  ${row.slice(preset.name.length + 1).padEnd(62)} ${total.toFixed(2)} cores = ${(total / stock).toFixed(2)} x stock; ` +
        `${frame.toFixed(1)} ms a frame received = ${(frame / stockFrame).toFixed(2)} x stock  (${parts})`)
    }
  }
  console.log('\nweb process alone (mean cores, each span):')
  for (const [row, spans] of results) {
    if (!row.includes('whole program')) continue
    console.log(`  ${row.padEnd(70)} ${mean(spans.map((s) => s.web)).toFixed(2)}  (${spans.map((s) => s.web.toFixed(2)).join(', ')})`)
  }
  printGoals(variants.map((v) => v.label), goalTable(variants.map((v) => v.label)))
  for (const [label, failed] of failures) console.log(`  ${label} did not finish: ${failed.join('; ')}`)
}

// The goals the live dashboard is held to: the whole program within 1.30 times the stock pipeline's cores at
// both presets (its CPU time per picture shown beside, since the stock capture may keep fewer pictures), the web
// process at most 0.25 core at 1080p60 in the live window and 0.35 maximised, and its memory 20 s after each stop
// within 10 % of what it was before going live.
function goalTable(labels: string[]): GoalRow[] {
  const spansOf = (label: string, preset: string, window: 'window' | 'maximised') => results.get(goalRows.get(`${label}|${preset}|${window}`) ?? '') ?? []
  const rows: GoalRow[] = []
  for (const preset of PRESETS) {
    const stockSpans = results.get(`${preset.name} stock gst-launch pipeline`) ?? []
    const stock = mean(stockSpans.map((s) => s.pipeline))
    const stockFrame = stock / mean(stockSpans.map((s) => s['received frames/s']))
    rows.push({
      goal: `whole program, ${preset.name}, live window: at most 1.30 x the stock pipeline's cores`,
      cells: labels.map((label) => {
        const spans = spansOf(label, preset.name, 'window')
        if (!spans.length || !(stock > 0)) return null
        const ratio = mean(spans.map((s) => s.total)) / stock
        const perPicture = mean(spans.map((s) => s.total)) / mean(spans.map((s) => s['received frames/s'])) / stockFrame
        return { figure: `${ratio.toFixed(2)} x (${perPicture.toFixed(2)} x a picture)`, met: ratio <= 1.3 }
      }),
    })
  }
  for (const [window, limit] of [['window', 0.25], ['maximised', 0.35]] as const) {
    rows.push({
      goal: `web process, 1080p60, ${window === 'window' ? 'live window' : `${MAXIMISED_WINDOW.width} x ${MAXIMISED_WINDOW.height}`}: at most ${limit} core`,
      cells: labels.map((label) => {
        const spans = spansOf(label, '1080p60', window)
        if (!spans.length) return null
        const web = mean(spans.map((s) => s.web))
        return { figure: web.toFixed(2), met: web <= limit }
      }),
    })
  }
  for (const preset of PRESETS) {
    rows.push({
      goal: `web process ${SETTLE_MS / 1000} s after the ${preset.name} stop: within 10 % of before going live`,
      cells: labels.map((label) => {
        const figures = memory.get(`${label}|${preset.name}`) ?? []
        if (!figures.length) return null
        return {
          figure: figures.map((f) => growthText(f.idle, f.settled)).join(', '),
          met: figures.every((f) => growthPercent(f.idle, f.settled) <= 10),
        }
      }),
    })
  }
  return rows
}

main().catch((error) => {
  console.error(error)
  process.exitCode = 1
})
