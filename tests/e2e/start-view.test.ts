// The Start view in the real program window against the fake service and media server: signing in, going
// live with a real capture and a private sound server, the banners, a remote start and stop, the chat, the
// picker while live, the microphone, a local recording and the settings.
//
// KELVANE_E2E_SCREENSHOTS=<folder> keeps a picture of each screen there; KELVANE_E2E_FIGURES=1 also
// measures the program's CPU and memory while live at 1080p60 (figures printed, never asserted).
import { execFileSync, spawnSync, type ChildProcess } from 'node:child_process'
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statfsSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { startService } from '../fake-service/service.js'
import { probeH264 } from '../fake-service/test/support.js'
import { programBinary } from './support/program_binary'
import { startPulse, type PulseServer } from './support/pulse'
import { startProgram, type ProgramSession } from './support/webdriver'
import { startXvfb, stopChild, type Xvfb } from './support/xvfb'
import { removeScratch } from './support/scratch'
import { until } from './support/waiting'
import { paintedWindow, testServicesEnv, writeStoreFiles } from './support/program_env'

const binary = programBinary()
const shots = process.env.KELVANE_E2E_SCREENSHOTS

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Service = any

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms))

// The processes of this run (the program and its web processes), found by the HOME they were given.
function processesWithHome(home: string): Array<{ pid: number; name: string }> {
  const found: Array<{ pid: number; name: string }> = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const environ = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0')
      if (environ.includes(`HOME=${home}`)) found.push({ pid: Number(entry), name: readlinkSync(`/proc/${entry}/exe`).split('/').pop() ?? '' })
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found
}

function cpuTicks(pid: number): number {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  return Number(fields[11]) + Number(fields[12])
}

function residentMiB(pid: number): number {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:')) ?? '0'
  return Number(/(\d+)/.exec(line)?.[1] ?? 0) / 1024
}

describe.sequential('the Start view in the program window', () => {
  let xvfb: Xvfb
  let pulse: PulseServer
  let service: Service
  let program: ProgramSession
  let home: string
  let recordings: string
  let game: ChildProcess

  const text = () => program.execute<string>('return document.body.innerText')
  const showing = (needle: string, timeoutMs?: number) =>
    until(`"${needle}" on the page`, async () => (await text()).includes(needle), timeoutMs)
  const gone = (needle: string) => until(`"${needle}" gone from the page`, async () => !(await text()).includes(needle))
  const button = (label: string) => `//button[contains(normalize-space(.), '${label}')]`
  const innerWidth = () => program.execute<number>('return window.innerWidth')
  const media = () => service.mediaServer
  const mediaLog = (): Array<Record<string, unknown>> => media().log
  const videoPackets = (): number => media().receiver('video')?.stats().rtp.packets ?? 0
  const settingsFile = () => JSON.parse(readFileSync(join(home, 'data', 'com.kelvane.app', 'settings.json'), 'utf8'))
  // Whether the idle screen's footer (Settings, Edit clips, …) lies wholly inside the window, banners or not.
  const footerInWindow = () =>
    program.execute<boolean>("const f = document.querySelector('.idle-footer').getBoundingClientRect(); return f.height > 0 && f.bottom <= window.innerHeight")
  const shot = async (name: string) => {
    if (shots) writeFileSync(join(shots, `${name}.png`), await program.screenshot())
  }

  // The loudest sample of the newest 1.5 s of sound the media server received, in dB.
  function recentAudioPeak(): number {
    const file = media().receiver('audio').writeMedia(join(home, `audio-${Date.now()}`))
    const run = spawnSync('ffmpeg', ['-v', 'info', '-sseof', '-1.5', '-i', file, '-af', 'volumedetect', '-f', 'null', '-'], {
      encoding: 'utf8',
      timeout: 30_000,
    })
    const match = /max_volume: (-?[\d.]+|-inf) dB/.exec(run.stderr)
    if (!match) throw new Error(`no volume in ffmpeg's report: ${run.stderr.slice(-400)}`)
    return match[1] === '-inf' ? -Infinity : Number(match[1])
  }

  async function goLive(): Promise<string> {
    await program.click(button('Start streaming'))
    await showing('Stop stream')
    return until('the viewer link', () =>
      program.execute<string>(
        "return [...document.querySelectorAll('a')].find((a) => a.textContent.includes('Open viewer'))?.href.split('streamId=')[1] ?? ''",
      ),
    )
  }

  async function stopStream(): Promise<void> {
    await program.click(button('Stop stream'))
    await showing('Start streaming')
  }

  // Only the card's own button chooses, and it shows while the pointer is over the card.
  async function choose(name: string): Promise<void> {
    await showing('Select a window to capture')
    await gone('Scanning windows…')
    const card = `//div[contains(@class, 'picker-card')][contains(., '${name}')]`
    await program.hover(card)
    await program.click(`${card}//button[contains(., 'Select')]`)
    await gone('Select a window to capture')
  }

  beforeAll(async () => {
    xvfb = await startXvfb()
    pulse = await startPulse()
    service = await startService()
    home = mkdtempSync(join(tmpdir(), 'kelvane-e2e-start-'))
    recordings = join(home, 'Recordings')
    mkdirSync(recordings)
    writeStoreFiles(home, { 'config.json': { sfuWsUrl: service.sfuWsUrl }, 'settings.json': { recordingPath: recordings } })
    // A moving picture in a real X window: the game to capture.
    game = paintedWindow(xvfb.display, { width: 640, height: 360 })
    program = await startProgram({ binary, display: xvfb.display, env: { ...pulse.env, ...testServicesEnv(home, service) } })
    await until('the sign-in form', () => program.execute<boolean>("return !!document.querySelector('input[aria-label=\"E-mail\"]')"))
    await program.type('input[aria-label="E-mail"]', 'streamer@kelvane.test')
    await program.type('input[aria-label="Password"]', 'correct horse')
    await program.click('button.login-submit')
    await showing('Start streaming')
  })

  afterAll(async () => {
    await program?.close()
    if (game) await stopChild(game)
    await service?.stop()
    await pulse?.stop()
    await xvfb?.stop()
    if (home) removeScratch(home)
  })

  test('the idle microphone meter lights with the tone and drops to "-∞dB" when the source is muted', async () => {
    // What the meter shows: its lit bars and its decibel text, as the page measures its own capture.
    const meter = () =>
      program.execute<{ lit: number; text: string }>(
        "const row = document.querySelector('.idle-meter'); return { lit: Number(row.querySelector('.meter-bars').dataset.lit), text: row.querySelector('.idle-db').textContent.trim() }",
      )
    const heard = await until('the meter lit by the tone', async () => {
      const m = await meter()
      return m.lit > 0 && /^-?\d+dB$/.test(m.text) ? m : null
    })
    expect(Number(heard.text.replace('dB', ''))).toBeGreaterThan(-30)
    await shot('idle-meter-lit')
    // The bars said to be lit are the ones painted: a lit bar is a run of bright pixels across the meter's middle.
    const painted = await until('the lit bars painted', async () => {
      const box = await program.execute<{ x: number; y: number; width: number; height: number; lit: number }>(
        "const bars = document.querySelector('.idle-meter .meter-bars'); const r = bars.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height, lit: Number(bars.dataset.lit) }",
      )
      const row = execFileSync('ffmpeg', ['-v', 'error', '-i', '-', '-vf', `crop=${Math.floor(box.width)}:1:${Math.ceil(box.x)}:${Math.floor(box.y + box.height / 2)},format=gray`, '-f', 'rawvideo', '-'], {
        input: await program.screenshot(),
      })
      const dark = Math.min(...row)
      const bright = Math.max(...row)
      let runs = 0
      for (let at = 0; at < row.length; at++) if (row[at] > (dark + bright) / 2 && (at === 0 || row[at - 1] <= (dark + bright) / 2)) runs++
      return bright - dark > 60 && runs === box.lit ? { runs, lit: box.lit } : null
    })
    expect(painted.runs).toBeGreaterThan(0)
    pulse.pactl('set-source-mute', 'microphone', '1')
    try {
      await until('"-∞dB" and a dark meter with the source muted', async () => {
        const m = await meter()
        return m.text === '-∞dB' && m.lit === 0
      })
      await shot('idle-meter-muted')
    } finally {
      pulse.pactl('set-source-mute', 'microphone', '0')
    }
    await until('the meter lit again once unmuted', async () => (await meter()).lit > 0)
  })

  test('goes live through the connecting screen, widens for the chat, shows a moving preview and tears down', async () => {
    await shot('idle')
    expect(await innerWidth()).toBe(800)
    // What shows between the click and the dashboard is recorded by the page itself.
    await program.execute(`
      window.__seenConnecting = false;
      new MutationObserver(() => {
        if (document.body.innerText.includes('Connecting to SFU')) window.__seenConnecting = true;
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`)
    const clicked = Date.now()
    await program.click(button('Start streaming'))
    await shot('connecting')
    await showing('Stop stream')
    // A figure for the notes, not a limit: from the click to the live dashboard.
    console.log(`[figure] Start streaming to the live dashboard: ${Date.now() - clicked} ms`)
    expect(await program.execute<boolean>('return window.__seenConnecting')).toBe(true)
    await until('the window widened for the chat', async () => (await innerWidth()) === 1080)

    // The live picture is decoded at the size it is shown: its canvas holds no more pixels than its box, and
    // what it shows changes as the stream's picture moves.
    const frames = new Set<string>()
    let sizes: { width: number; height: number; boxWidth: number; boxHeight: number } | null = null
    await until('three different preview pictures', async () => {
      const seen = await program.execute<{ picture: string; width: number; height: number; boxWidth: number; boxHeight: number } | null>(`
        const canvas = document.querySelector('[data-test="preview"] canvas');
        if (!canvas || canvas.width === 0) return null;
        const copy = document.createElement('canvas');
        copy.width = canvas.width;
        copy.height = canvas.height;
        copy.getContext('2d').drawImage(canvas, 0, 0);
        return { picture: copy.toDataURL('image/png'), width: canvas.width, height: canvas.height,
                 boxWidth: Math.round(canvas.clientWidth * devicePixelRatio), boxHeight: Math.round(canvas.clientHeight * devicePixelRatio) };`)
      if (seen) {
        frames.add(seen.picture)
        sizes = seen
      }
      return frames.size >= 3
    })
    expect(sizes!.width).toBeLessThanOrEqual(sizes!.boxWidth)
    expect(sizes!.height).toBeLessThanOrEqual(sizes!.boxHeight)
    expect(Math.min(sizes!.boxWidth - sizes!.width, sizes!.boxHeight - sizes!.height)).toBeLessThanOrEqual(1)
    expect(media().producers().map((p: { kind: string }) => p.kind).sort()).toEqual(['audio', 'video'])
    await until('video at the media server', () => videoPackets() > 30)
    await shot('live')

    await stopStream()
    await until('both producers closed', () => media().producers().every((p: { closedAt?: number }) => p.closedAt))
    await until('the window narrowed again', async () => (await innerWidth()) === 800)
    expect(await text()).toMatch(/Last: \d+s · 0 peak/)
  })

  test('a failed start shows in the error banner and leaves the view idle', async () => {
    media().setToken('not-the-session-token')
    try {
      await program.click(button('Start streaming'))
      await showing('Failed to start stream: WebSocket connection failed (check auth token or server availability)')
      await showing('Start streaming')
      await shot('idle-error-banner')
      expect(await footerInWindow()).toBe(true)
    } finally {
      media().setToken(service.users[0].token)
    }
  })

  test('the server ending the stream and the socket dropping end it with their notices', async () => {
    await goLive()
    expect(await text()).not.toContain('Failed to start stream')
    media().pushStreamEnded()
    await showing('The stream was ended by the server.')
    await showing('Start streaming')

    await goLive()
    media().dropConnections('signalling')
    await showing('Lost connection to the server. The stream was stopped.')
    await showing('Start streaming')
    expect(await footerInWindow()).toBe(true)
    await program.click('button[aria-label="Dismiss"]')
    await gone('Lost connection')
  })

  test('an assistant starts and stops the stream over the events socket', async () => {
    await until('the events socket', () => media().connectionCount('events') > 0)
    const before = media().producers().length
    media().pushStartStream({ requestId: 'r-start', access: 'private', requestedBy: 'Helper' })
    await showing('Helper started your stream (private).')
    expect(media().producers().slice(before).map((p: { access: string }) => p.access)).toEqual(['private', 'private'])
    media().pushStopStream({ requestId: 'r-stop', requestedBy: 'Helper' })
    await showing('Start streaming')
    // The producers of the stream whose socket was dropped before stay unclosed; this stream's are closed.
    await until('the remote stream closed', () => media().producers().slice(before).every((p: { closedAt?: number }) => p.closedAt))
  })

  test('chat: a viewer message arrives, one is sent, one deleted and a viewer timed out', async () => {
    const producerId = await goLive()
    await showing('No messages yet. Chat from your viewers shows up here.')
    service.chat.addViewerMessage(producerId, { userId: 2, name: 'Viewer', body: 'hello streamer' })
    await showing('hello streamer')

    await program.type('input[aria-label="Chat message"]', 'welcome in')
    await program.click(button('Send'))
    await until('the sent message at the service', () =>
      service.chat.stream(producerId).messages.some((m: { body: string }) => m.body === 'welcome in'),
    )
    await showing('welcome in')

    await program.hover('//div[@data-test="chat-message"][contains(., "hello streamer")]')
    await program.click('button[aria-label="Delete message from Viewer"]')
    await gone('hello streamer')

    service.chat.addViewerMessage(producerId, { userId: 3, name: 'Troll', body: 'spam spam' })
    await showing('spam spam')
    await program.hover('//div[@data-test="chat-message"][contains(., "spam spam")]')
    await program.click('button[aria-label="Time out Troll"]')
    await showing('Troll timed out for 10 min.')
    expect(await text()).not.toContain('spam spam')
    expect(service.chat.bans().has(3)).toBe(true)
    await shot('live-chat')
    await stopStream()
  })

  test('the picker while live switches the stream to a monitor and then to the window', async () => {
    await goLive()
    for (const name of ['Entire Screen', 'gst-launch']) {
      await program.click(button('Other window…'))
      await shot(`picker-${name === 'Entire Screen' ? 'monitor' : 'window'}`)
      await choose(name)
      await gone('SWITCHING…')
      expect(await text()).not.toContain('Failed to switch source')
      // The stream goes on from the new source.
      const packets = videoPackets()
      await until('video after the switch', () => videoPackets() > packets + 30)
    }
    // What arrived decodes as H.264; the count of pictures grows with the time live, so it is waited for.
    let written = 0
    const video = await until('more than 30 decodable pictures', async () => {
      const probed = await probeH264(media().receiver('video').writeMedia(join(home, `switched-${++written}`)))
      return probed.frames > 30 ? probed : null
    })
    expect(video.codec).toBe('h264')
    await stopStream()
  })

  test('muting the microphone while live silences the sound at the media server', async () => {
    await goLive()
    // The newest sound reaches the loud tone once the microphone has opened, and silence once it is muted.
    await until('the tone at the media server', () => recentAudioPeak() > -30, 15_000)
    await program.click('button.mixer-button[aria-label="Mic"]')
    await until('the microphone shown off', () =>
      program.execute<boolean>("return document.querySelector('button.mixer-button[aria-label=\"Mic\"]').getAttribute('aria-pressed') === 'false'"),
    )
    await until('silence at the media server', () => recentAudioPeak() < -60, 15_000)
    await program.click('button.mixer-button[aria-label="Mic"]')
    await stopStream()
  })

  test('records locally while live into the recordings folder', async () => {
    await goLive()
    await program.click(button('Record locally'))
    await showing('REC 00:0')
    await pause(3000)
    await program.click(button('REC'))
    await showing('Record locally')
    await stopStream()
    const file = await until('the recording file', () =>
      readdirSync(recordings).find((name) => /^recording_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4$/.test(name)),
    )
    const probe = JSON.parse(
      execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', join(recordings, file)], {
        encoding: 'utf8',
        timeout: 30_000,
      }),
    ) as { streams: Array<{ codec_type: string }>; format: { duration: string } }
    expect(probe.streams.map((s) => s.codec_type).sort()).toEqual(['audio', 'video'])
    expect(Number(probe.format.duration)).toBeGreaterThan(1.5)
  })

  test("a recording cut short by a full disk is told: on its stop, and on the stream's stop", async () => {
    // A small file system of its own over the recordings folder for this test only (the tests run as root).
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=3m', 'tmpfs', recordings])
    const roomLeft = () => {
      const disk = statfsSync(recordings)
      return disk.bavail * disk.bsize
    }
    const clear = () => {
      for (const name of readdirSync(recordings)) rmSync(join(recordings, name), { force: true })
    }
    try {
      // Stopped by its own button: the error banner carries the native text, and the stream goes on.
      await goLive()
      await program.click(button('Record locally'))
      await showing('REC 00:0')
      await until('the small disk full', () => roomLeft() < 64 * 1024, 30_000)
      await pause(1500)
      await program.click(button('REC'))
      await showing('Recording failed in rec_filesink: ')
      expect(await text()).toContain('No space left')
      expect(await text()).toContain('Stop stream')
      await shot('live-recording-failed')
      await stopStream()
      // The error stays on the idle screen, as a failed start's does.
      await showing('Recording failed in rec_filesink: ')

      // Left running to the stream's stop: the idle screen's notice tells of it.
      clear()
      await goLive()
      await gone('Recording failed')
      await program.click(button('Record locally'))
      await showing('REC 00:0')
      await until('the small disk full again', () => roomLeft() < 64 * 1024, 30_000)
      await pause(1500)
      await stopStream()
      await showing('Recording failed in rec_filesink: ')
      expect(await text()).toContain('No space left')
      await shot('idle-recording-failed')
      await program.click('button[aria-label="Dismiss"]')
      await gone('Recording failed')
    } finally {
      execFileSync('umount', ['-l', recordings])
    }
  })

  test.runIf(process.env.KELVANE_E2E_FIGURES)('figures: CPU and memory while live at 1080p60 with the chat open', async () => {
    await program.click("//button[contains(@class, 'device-trigger')][contains(., '720p30')]")
    await program.click("//button[contains(@class, 'device-option')][contains(., '1080p60')]")
    await goLive()
    await pause(3000)
    const processes = processesWithHome(home).filter((p) => /kelvane|WebKitWebProcess/.test(p.name))
    const before = processes.map((p) => cpuTicks(p.pid))
    const seconds = 10
    await pause(seconds * 1000)
    const hz = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim())
    processes.forEach((p, i) => {
      const cpu = ((cpuTicks(p.pid) - before[i]) / hz / seconds) * 100
      console.log(`[figure] ${p.name} (pid ${p.pid}): ${cpu.toFixed(1)} % of one core, ${residentMiB(p.pid).toFixed(0)} MiB resident`)
    })
    await stopStream()
  })

  test('settings: a cancelled change is dropped, a saved one kept', async () => {
    await program.click(button('Settings'))
    await showing('Recording save path')
    await shot('settings')
    await program.type('#settings-path', '/tmp/cancelled')
    await program.click(button('Cancel'))
    await gone('Recording save path')
    expect(settingsFile().recordingPath).toBe(recordings)

    await program.click(button('Settings'))
    await showing('Recording save path')
    expect(await program.execute<string>("return document.querySelector('#settings-path').value")).toBe(recordings)
    await program.click('//label[contains(., "Hide watermark on recordings")]')
    await program.click(button('Save'))
    await until('the saved watermark setting', () => settingsFile().hideWatermark === true)
    expect(settingsFile().recordingPath).toBe(recordings)
  })
})
