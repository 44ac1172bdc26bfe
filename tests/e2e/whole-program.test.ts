// The whole program as a user meets it: the installed executable in its real window under Xvfb, with a
// private sound server and two real X windows to capture (a red and a blue one), against the fake service and
// media server on loopback, the test CA trusted for this run only. Everything goes through the page with clicks
// and typing: sign in, choose a window, go live (the media server decodes what it receives), viewers and chat,
// a source switch while live, a recording, the Clip Studio cutting and posting a clip of it, a remote start and
// stop, and at the end a signed update installed and the program restarted at the new version.
//
// A picture of each screen is kept in <build>/e2e-screenshots/whole-program/ (KELVANE_E2E_SCREENSHOTS
// elsewhere).
import { execFileSync, type ChildProcess } from 'node:child_process'
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest'
// @ts-expect-error the fake service is plain JavaScript
import { startService } from '../fake-service/service.js'
// @ts-expect-error the fake service is plain JavaScript
import { probeH264, probeOpus } from '../fake-service/test/support.js'
import { startPulse, type PulseServer } from './support/pulse'
import { startProgram, type ProgramSession } from './support/webdriver'
import { startXvfb, stopChild, type Xvfb } from './support/xvfb'
import { removeScratch } from './support/scratch'
import { colourWindow, testServicesEnv, windowTitled, writeStoreFiles } from './support/program_env'
import { until, pidsRunning } from './support/waiting'

const source = resolve(__dirname, '../..')
const build = process.env.KELVANE_BUILD_DIR ?? join(source, 'build')
const shots = process.env.KELVANE_E2E_SCREENSHOTS ?? join(build, 'e2e-screenshots', 'whole-program')

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Service = any

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms))

// The mean colour of the last picture of an Annex-B H.264 file, each channel 0-255.
function lastPictureColour(file: string): [number, number, number] {
  const pixels = execFileSync('ffmpeg', ['-v', 'error', '-f', 'h264', '-i', file, '-vf', 'scale=4:4', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], {
    maxBuffer: 64 * 1024 * 1024,
    timeout: 60_000,
  })
  const last = pixels.subarray(pixels.length - 48)
  const mean = [0, 1, 2].map((channel) => {
    let sum = 0
    for (let i = channel; i < last.length; i += 3) sum += last[i]
    return sum / 16
  })
  return mean as [number, number, number]
}

interface Probe {
  streams: { codec_type: string; codec_name: string; width?: number; height?: number }[]
  format: { duration: string }
}

function ffprobe(file: string): Probe {
  return JSON.parse(
    execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_streams', '-show_format', file], { encoding: 'utf8', timeout: 30_000 }),
  ) as Probe
}

// Seconds of sound the first audio stream of a file decodes to (48 kHz mono).
function decodedSoundSeconds(file: string): number {
  const samples = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-ac', '1', '-ar', '48000', '-f', 's16le', '-'], {
    maxBuffer: 64 * 1024 * 1024,
    timeout: 60_000,
  })
  return samples.length / 2 / 48000
}

describe.sequential('the whole program', () => {
  let work: string
  let home: string
  let recordings: string
  let installedExe: string
  let xvfb: Xvfb
  let pulse: PulseServer
  let service: Service
  let program: ProgramSession
  const games: ChildProcess[] = []
  let restartedPid: number | undefined
  let producerId = ''

  const text = () => program.execute<string>('return document.body.innerText')
  const showing = (needle: string, timeoutMs?: number) =>
    until(`"${needle}" on the page`, async () => (await text()).includes(needle), timeoutMs)
  const gone = (needle: string) => until(`"${needle}" gone from the page`, async () => !(await text()).includes(needle))
  const page = <T>(script: string) => program.execute<T>(script)
  const button = (label: string) => `//button[contains(normalize-space(.), '${label}')]`
  const media = () => service.mediaServer
  const videoPackets = (): number => media().receiver('video')?.stats().rtp.packets ?? 0
  const videoPictures = (): number => media().receiver('video')?.stats().rtp.markers ?? 0
  // Whether the update banner's box and the first element matching `selector` overlap.
  const underBanner = (selector: string) =>
    page<boolean>(`const a = document.querySelector('.app-banner').getBoundingClientRect();
      const b = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return a.bottom > b.top && a.top < b.bottom && a.right > b.left && a.left < b.right`)
  // Under a heavily loaded machine the driver has once reported typing done that the page never received (a
  // lost click is made again by the session itself). The typing is made again while the field does not hold
  // the value 8 s later, at most three times in all, each retry said in the run's output; a field that does not
  // hold it after the third is the failure.
  const typeUntil = async (selector: string, value: string) => {
    const field = `document.querySelector(${JSON.stringify(selector)}).value`
    const holds = () => page<boolean>(`return ${field} === ${JSON.stringify(value)}`)
    for (let attempt = 1; ; attempt++) {
      await program.type(selector, value)
      try {
        return await until(`"${value}" typed into ${selector}`, holds, 8_000)
      } catch (error) {
        if (attempt === 3) throw error
        const reads = JSON.stringify(await page<string>(`return ${field}`))
        console.warn(`[whole program] ${selector} reads ${reads} after typing ${attempt}; typing again`)
      }
    }
  }
  const shot = async (name: string) => writeFileSync(join(shots, `${name}.png`), await program.screenshot())

  // Opens the picker and chooses the window by its title: the card's own button shows under the pointer.
  async function choose(title: string): Promise<void> {
    await program.click(button('Other window…'))
    await showing('Select a window to capture')
    await gone('Scanning windows…')
    const card = `//div[contains(@class, 'picker-card')][contains(., '${title}')]`
    await shot(`picker-${title.split(' ')[0].toLowerCase()}`)
    await until(`the card of ${title}`, () => page<boolean>(`return document.body.innerText.includes(${JSON.stringify(title)})`))
    await program.hover(card)
    await program.click(`${card}//button[contains(., 'Select')]`)
    await gone('Select a window to capture')
  }

  // The colour the media server saw last, from a picture decoded after `packets` video packets more.
  async function colourAtServer(name: string): Promise<[number, number, number]> {
    const packets = videoPackets()
    await until('more video at the media server', () => videoPackets() > packets + 60, 30_000)
    return lastPictureColour(media().receiver('video').writeMedia(join(work, name)))
  }

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'kelvane-whole-'))
    removeScratch(shots)
    mkdirSync(shots, { recursive: true })

    // The program as installed, and the same program at 0.7.7 packed and signed with a key of this run.
    const prefix = join(work, 'prefix')
    execFileSync('cmake', ['--install', build, '--prefix', prefix], { stdio: 'pipe' })
    installedExe = join(prefix, 'lib', 'kelvane', 'kelvane')
    execFileSync('minisign', ['-G', '-W', '-f', '-p', join(work, 'key.pub'), '-s', join(work, 'key.sec')], { stdio: 'pipe' })
    const stage = join(work, 'stage', 'kelvane')
    cpSync(join(prefix, 'lib', 'kelvane'), stage, { recursive: true })
    cpSync(join(build, 'next-version', 'kelvane'), join(stage, 'kelvane'))
    const archive = join(work, 'kelvane-0.7.7-linux-x86_64.tar.gz')
    execFileSync('cmake', [`-DPROGRAM_FOLDER=${stage}`, `-DOUTPUT=${archive}`, '-DVERSION=0.7.7', `-DKEY=${join(work, 'key.sec')}`,
      '-P', join(source, 'cmake', 'UpdateArchive.cmake')], { stdio: 'pipe' })

    xvfb = await startXvfb(1920, 1080)
    pulse = await startPulse()
    service = await startService()
    service.updater.publish({ version: '0.7.7', notes: 'Sharper clips', archive, signature: readFileSync(`${archive}.minisig`, 'utf8') })

    games.push(colourWindow(xvfb.display, 'Red Game', 'red', '+1240+0'), colourWindow(xvfb.display, 'Blue Game', 'blue', '+1240+500'))
    await until('both games on the screen', () => windowTitled(xvfb.display, 'Red Game') && windowTitled(xvfb.display, 'Blue Game'))

    home = join(work, 'home')
    recordings = join(home, 'Videos', 'Kelvane')
    mkdirSync(recordings, { recursive: true })
    writeStoreFiles(home, { 'config.json': { sfuWsUrl: service.sfuWsUrl }, 'settings.json': { recordingPath: recordings } })
    program = await startProgram({
      binary: installedExe,
      display: xvfb.display,
      env: {
        ...pulse.env,
        ...testServicesEnv(home, service, {
          KELVANE_UPDATER_ENDPOINT: service.updater.manifestUrl,
          KELVANE_UPDATER_PUBKEY: readFileSync(join(work, 'key.pub')).toString('base64'),
        }),
      },
    })
  })

  afterAll(async () => {
    await program?.close()
    // The restarted program is no longer the driver's to end; it is ended here by its id, if it still runs it.
    if (restartedPid !== undefined && pidsRunning(installedExe).includes(restartedPid)) {
      try {
        process.kill(restartedPid, 'SIGTERM')
      } catch {
        // Already ended.
      }
    }
    for (const game of games) await stopChild(game)
    await service?.stop()
    await pulse?.stop()
    await xvfb?.stop()
    if (work) removeScratch(work)
  })

  // A failed step leaves what is needed to tell a fault of the program from one of the run: a picture, the
  // page's text, the focused element, and the program's last output lines.
  afterEach(async (context) => {
    if (context.task.result?.state !== 'fail' || !program) return
    const name = context.task.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 60)
    try {
      writeFileSync(join(shots, `failed-${name}.png`), await program.screenshot())
      const focused = await page<string>('const e = document.activeElement; return e ? e.outerHTML.slice(0, 300) : "(none)"')
      const shown = (await text()).slice(0, 3000)
      console.error(`[failed step] ${context.task.name}\n--- page text ---\n${shown}\n--- focused ---\n${focused}`)
    } catch (error) {
      console.error(`[failed step] ${context.task.name}: the page could not be read: ${String(error)}`)
    }
    console.error(`--- the program's last output ---\n${program.output().split('\n').slice(-80).join('\n')}`)
  })

  test('signs in with the test account and is offered the update', async () => {
    await until('the sign-in form', () => page<boolean>('return !!document.querySelector(\'input[aria-label="E-mail"]\')'))
    await program.type('input[aria-label="E-mail"]', 'streamer@kelvane.test')
    await program.type('input[aria-label="Password"]', 'correct horse')
    await shot('sign-in')
    await program.click('button.login-submit')
    await showing('Start streaming')
    await showing('Kelvane 0.7.7 is available.')
    await shot('start')
    expect(await underBanner('.idle-header')).toBe(false)
    expect(service.state.requests.some((r: { method: string; path: string; status: number }) => r.method === 'POST' && r.path === '/api/login' && r.status === 200)).toBe(true)
  })

  test('goes live on the window chosen in the picker; the media server decodes what was announced', async () => {
    await choose('Red Game')
    await program.click(button('Start streaming'))
    await shot('connecting')
    await showing('Stop stream', 30_000)
    producerId = await until('the viewer link', () =>
      page<string>("return [...document.querySelectorAll('a')].find((a) => a.textContent.includes('Open viewer'))?.href.split('streamId=')[1] ?? ''"),
    )
    // The pictures the check below reads, however long a loaded machine takes to send them.
    await until('video and sound at the media server', () => videoPackets() > 60 && videoPictures() > 20 && (media().receiver('audio')?.stats().rtp.packets ?? 0) > 50, 30_000)
    await shot('live')

    const producers = media().producers().filter((p: { closedAt: number | null }) => p.closedAt === null)
    expect(producers.map((p: { kind: string }) => p.kind).sort()).toEqual(['audio', 'video'])
    for (const kind of ['video', 'audio']) {
      const parameters = producers.find((p: { kind: string }) => p.kind === kind).rtpParameters as {
        codecs: { payloadType: number }[]
        encodings: { ssrc: number }[]
      }
      const received = media().receiver(kind).stats().rtp
      expect(Object.keys(received.payloadTypes), kind).toEqual([String(parameters.codecs[0].payloadType)])
      expect(Object.keys(received.ssrcs), kind).toEqual([String(parameters.encodings[0].ssrc)])
    }
    const video = await probeH264(media().receiver('video').writeMedia(join(work, 'live')))
    expect([video.codec, video.errors]).toEqual(['h264', ''])
    expect(video.frames).toBeGreaterThan(20)
    const sound = await probeOpus(media().receiver('audio').writeMedia(join(work, 'live')))
    expect([sound.codec, sound.sampleRate, sound.channels, sound.errors]).toEqual(['opus', 48000, 2, ''])
    // The picture is the red window's.
    const [r, g, b] = await colourAtServer('red')
    expect(r).toBeGreaterThan(150)
    expect(Math.max(g, b)).toBeLessThan(80)
  })

  test('shows the viewer count and a viewer\'s chat message', async () => {
    media().pushViewerCount(7)
    await until('seven viewers', () =>
      page<boolean>(`return [...document.querySelectorAll('.stat')].some((s) => s.textContent.includes('Viewers') && /^7\\b/.test(s.querySelector('.stat-value').textContent.trim()))`),
    )
    service.chat.addViewerMessage(producerId, { userId: 2, name: 'Viewer', body: 'hello from the chat' })
    await showing('hello from the chat')
    await shot('live-chat')
    // Every placeholder the chat's input can show fits its field whole, in the font the field draws it in.
    const placeholders = ['Loading chat…', 'Stream is offline', 'Timed out for 10 min', 'You are banned from this chat', 'Say something to your viewers']
    const cut = await page<string[]>(`const field = document.querySelector('input[aria-label="Chat message"]');
      const style = getComputedStyle(field, '::placeholder');
      const context = document.createElement('canvas').getContext('2d');
      context.font = style.fontStyle + ' ' + style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily;
      const room = field.clientWidth - parseFloat(getComputedStyle(field).paddingLeft) - parseFloat(getComputedStyle(field).paddingRight);
      return ${JSON.stringify(placeholders)}.filter((text) => context.measureText(text).width > room).map((text) => text + ' (' + Math.ceil(context.measureText(text).width) + ' px in ' + room + ')')`)
    expect(cut).toEqual([])
  })

  test('switches to the blue window while live; the media server sees the new picture', async () => {
    await choose('Blue Game')
    await gone('SWITCHING…')
    expect(await text()).not.toContain('Failed to switch source')
    const [r, g, b] = await colourAtServer('blue')
    expect(b).toBeGreaterThan(150)
    expect(Math.max(r, g)).toBeLessThan(80)
    await shot('live-switched')
  })

  test('records a few seconds and stops the stream', async () => {
    await program.click(button('Record locally'))
    await showing('REC 00:0')
    await shot('recording')
    await pause(4000)
    await program.click(button('REC'))
    await showing('Record locally')
    await program.click(button('Stop stream'))
    await showing('Start streaming')
    await until('both producers closed', () => media().producers().every((p: { closedAt: number | null }) => p.closedAt !== null))
    const file = await until('the recording file', () => readdirSync(recordings).find((name) => /^recording_.*\.mp4$/.test(name)))
    const probe = ffprobe(join(recordings, file))
    expect(probe.streams.map((s) => s.codec_type).sort()).toEqual(['audio', 'video'])
    expect(Number(probe.format.duration)).toBeGreaterThan(2.5)
    // Nothing is sent after the stop.
    const packets = videoPackets()
    await pause(1500)
    expect(videoPackets()).toBe(packets)
  })

  test('opens the recording in the Clip Studio, marks a clip, exports and posts it', async () => {
    await program.click(button('Edit clips'))
    await until('the recording in the list', () => page<boolean>("return document.querySelectorAll('.recording').length === 1"))
    await program.click('.recording')
    await until('the recording loaded', () =>
      page<boolean>("const v = document.querySelector('video'); return !!v && v.readyState >= 1 && v.duration > 2"),
    )
    const seekTo = async (fraction: number) => {
      await program.clickAt('.timeline', fraction)
      await until(`the seek to ${fraction}`, () =>
        page<boolean>(`const v = document.querySelector('video'); return !v.seeking && Math.abs(v.currentTime - v.duration * ${fraction}) < 0.3`),
      )
    }
    const recordingLength = await page<number>("return document.querySelector('video').duration")
    await seekTo(0.1)
    await program.click(button('Mark In'))
    await seekTo(0.8)
    await program.click(button('Mark Out'))
    await until('the clip in the list', () => page<boolean>("return document.querySelectorAll('.clip-row').length === 1"))
    await showing('Kelvane 0.7.7 is available.')
    await shot('editor')
    expect(await underBanner('.editor-head')).toBe(false)

    await program.click('.editor-export')
    await until('the post dialog', () => page<boolean>('return !!document.querySelector(\'[role="dialog"]\')'))
    // The title starts as the recording's name; typing replaces it.
    await until('the title filled in', () => page<boolean>(`return document.querySelector('input[name="title"]').value.startsWith('recording_')`))
    await typeUntil('input[name="title"]', 'Whole run')
    await until('an enabled Post button', () => page<boolean>("return !document.querySelector('.post-submit').disabled"))
    await shot('post-dialog')
    await program.click('.post-submit')
    await until(
      'the clip published',
      async () => (await page<string[]>("return [...document.querySelectorAll('.clip-status')].map((e) => e.textContent.trim())"))[0]?.startsWith('Published'),
      120_000,
    )
    await shot('published')
    const posts = [...(service.state.autopost.posts as Map<number, { fields: { title: string }; file: { name: string; path: string; contentType: string } }>).values()]
    expect(posts.map((post) => post.fields.title)).toEqual(['Whole run'])
    expect(posts[0].file.contentType).toBe('video/mp4')
    expect(posts[0].file.name).toMatch(/^recording_.*_clip1_\d+\.mp4$/)
    // What arrived is the clip the program wrote into the recordings' "clips" folder, byte for byte.
    const clip = join(recordings, 'clips', posts[0].file.name)
    expect(readFileSync(posts[0].file.path).equals(readFileSync(clip))).toBe(true)
    const probe = ffprobe(clip)
    const video = probe.streams.find((stream) => stream.codec_type === 'video')
    const audio = probe.streams.find((stream) => stream.codec_type === 'audio')
    expect(probe.streams.map((stream) => stream.codec_type).sort()).toEqual(['audio', 'video'])
    expect([video?.codec_name, video?.width, video?.height]).toEqual(['h264', 1080, 1920])
    expect(audio?.codec_name).toBe('aac')
    expect(Number(probe.format.duration)).toBeCloseTo(recordingLength * 0.7, 0)
    // The sound decodes, over most of the clip (the live sound has gaps when the machine is busy).
    expect(decodedSoundSeconds(clip)).toBeGreaterThan(Number(probe.format.duration) * 0.5)
    await program.click('//div[@role="dialog"]//button[normalize-space(.)="Close"]')
    await until('the post dialog closed', () => page<boolean>('return !document.querySelector(\'[role="dialog"]\')'))
    await program.click('.editor-back')
    await showing('Start streaming')
  }, 240_000)

  test('is started and stopped remotely over the events socket', async () => {
    await until('the events socket', () => media().connectionCount('events') > 0)
    const before = media().producers().length
    media().pushStartStream({ requestId: 'whole-start', access: 'private', requestedBy: 'Helper' })
    await showing('Helper started your stream (private).', 30_000)
    await until('the remote stream at the media server', () => media().producers().length === before + 2)
    await shot('remote-start')
    media().pushStopStream({ requestId: 'whole-stop', requestedBy: 'Helper' })
    await showing('Start streaming')
    await until('the remote stream closed', () => media().producers().every((p: { closedAt: number | null }) => p.closedAt !== null))
  })

  test('installs the signed update and restarts at the new version', async () => {
    const [pid] = pidsRunning(installedExe)
    expect(pid).toBeGreaterThan(0)
    await showing('Kelvane 0.7.7 is available.')
    await program.click('.app-banner-install')
    await until('the restarted program', () => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === installedExe && program.output().includes('[updater] Kelvane 0.7.7')
      } catch {
        return false
      }
    }, 60_000)
    restartedPid = pid
    expect(readFileSync(installedExe).equals(readFileSync(join(build, 'next-version', 'kelvane')))).toBe(true)
    // The new version's window, signed in still, as the X server shows it.
    await pause(3000)
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'x11grab', '-video_size', '1920x1080', '-i', xvfb.display, '-frames:v', '1', '-y',
      join(shots, 'restarted.png')], { timeout: 30_000 })
    expect(existsSync(join(shots, 'restarted.png'))).toBe(true)
  }, 180_000)
})
