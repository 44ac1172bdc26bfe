// Clip Studio in the real program window: a recording made by ffmpeg is opened from the list, played and
// seeked through the asset protocol, cut into two clips and framed, then exported and posted to the fake
// service, which keeps the uploaded files; ffprobe reads each as a 1080 x 1920 H.264 + AAC clip of the cut
// length.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { startProgram, type ProgramSession } from './support/webdriver'
import { startXvfb, type Xvfb } from './support/xvfb'
import { startService } from '../fake-service/service.js'
import { programBinary } from './support/program_binary'
import { removeScratch } from './support/scratch'
import { testServicesEnv } from './support/program_env'
import { until } from './support/waiting'
import { pictureDifference, signInToStart, stagePicture, writeTestRecording } from './support/studio'

const binary = programBinary()
const RECORDING_SECS = 12
// Set to a folder to keep screenshots of the editor and the post dialog.
const screenshots = process.env.KELVANE_SCREENSHOTS

type Service = Awaited<ReturnType<typeof startService>>

function parseStamp(text: string): number {
  const [minutes, rest] = text.split(':')
  return Number(minutes) * 60 + Number(rest)
}

interface ReceivedPost {
  id: number
  fields: Record<string, unknown>
  file: { name: string; contentType: string; path: string }
}

interface Probe {
  streams: { codec_type: string; codec_name: string; width?: number; height?: number }[]
  format: { duration: string }
}

function ffprobe(file: string): Probe {
  return JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_streams', '-show_format', file]).toString())
}

describe('Clip Studio', () => {
  let xvfb: Xvfb
  let program: ProgramSession
  let service: Service
  let home: string
  let recordings: string

  const page = <T>(script: string) => program.execute<T>(script)
  const video = <T>(expression: string) => page<T>(`const v = document.querySelector('video'); return ${expression}`)
  const pause = (ms: number) => new Promise((r) => setTimeout(r, ms))

  const stage = () => stagePicture(program, home)
  // The stage once it has stopped changing: a loaded machine can take more than a second to paint the frame a
  // seek found, so the picture is read again until two readings in a row agree (at most 20 readings).
  async function settledStagePicture(): Promise<Buffer> {
    let previous = await stage()
    for (let reading = 0; reading < 20; reading++) {
      await pause(300)
      const current = await stage()
      if (pictureDifference(previous, current) < 0.1) return current
      previous = current
    }
    return previous
  }
  const shot = async (name: string) => {
    if (!screenshots) return
    mkdirSync(screenshots, { recursive: true })
    writeFileSync(join(screenshots, `${name}.png`), await program.screenshot())
  }

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'kelvane-studio-'))
    recordings = join(home, 'Videos')
    mkdirSync(recordings)
    writeTestRecording(join(recordings, 'Session 1.mp4'), RECORDING_SECS)
    const data = join(home, 'data', 'com.kelvane.app')
    mkdirSync(data, { recursive: true })
    writeFileSync(join(data, 'settings.json'), JSON.stringify({ recordingPath: recordings }))

    service = await startService({ areas: ['auth', 'autopost'], mediaServer: false })
    xvfb = await startXvfb()
    program = await startProgram({
      binary,
      display: xvfb.display,
      env: testServicesEnv(home, service),
    })
    await signInToStart(program)
    await page(`location.hash = '#/editor'`)
  })

  afterAll(async () => {
    await program?.close()
    await xvfb?.stop()
    await service?.stop()
    if (home) removeScratch(home)
  })

  test('opens at 1120 x 720 with the recording of the save folder listed', async () => {
    await until('the recordings list', () => page<boolean>(`return document.querySelectorAll('.recording').length === 1`))
    const size = await until('the wider window', async () => {
      const s = await page<{ w: number; h: number }>('return { w: window.innerWidth, h: window.innerHeight }')
      return s.w === 1120 ? s : null
    })
    expect(size).toEqual({ w: 1120, h: 720 })
    const row = await page<string[]>(`return [...document.querySelectorAll('.recording span span')].map((e) => e.textContent)`)
    expect(row[0]).toBe('Session 1.mp4')
    expect(row[1]).toMatch(/^0:12 · \d+ MB$/)
  })

  test('plays and seeks the recording through the asset protocol', async () => {
    await program.click('.recording')
    const meta = await until('the metadata', () =>
      video<{ src: string; duration: number; width: number; height: number } | null>(
        `v && v.readyState >= 1 && v.duration > 0 ? { src: v.currentSrc, duration: v.duration, width: v.videoWidth, height: v.videoHeight } : null`,
      ),
    )
    // Served by the shell's media origin for local files (the loopback base it told the page at start).
    const base = await page<string>(`return window.__KELVANE_ASSET_BASE__ || ''`)
    expect(base).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]+$/)
    expect(meta.src.startsWith(base + '/')).toBe(true)
    expect(meta.duration).toBeCloseTo(RECORDING_SECS, 0)
    expect([meta.width, meta.height]).toEqual([1920, 1080])

    await program.click('.transport-play')
    await until('the picture to run', () => video<boolean>(`!v.paused && v.currentTime > 0.5`), 15_000)
    expect(await page<string>(`return document.querySelector('.transport-play').getAttribute('aria-label')`)).toBe('Pause')
    await program.click('.transport-play')
    await until('the pause', () => video<boolean>('v.paused'))

    // A seek past what has played lands where the timeline was clicked, so the ranges were served.
    await program.clickAt('.timeline', 0.75)
    const at = await until('the seek', () => video<number | false>(`!v.seeking && v.readyState >= 2 && Math.abs(v.currentTime - v.duration * 0.75) < 0.3 && v.currentTime`))
    expect(at).toBeGreaterThan(8.5)
    const badge = await page<string>(`return document.querySelector('.stage-badge').textContent`)
    expect(badge).toMatch(/^0:0[89]\.\d\d \/ 0:12\.\d\d$/)

    // Played to its end, then sought back: the picture is the frame sought, not the last one. The frame at a
    // quarter of the recording, sought before the end was reached, is the reference.
    const atQuarter = `!v.seeking && v.readyState >= 2 && Math.abs(v.currentTime - v.duration * 0.25) < 0.3`
    await program.clickAt('.timeline', 0.25)
    await until('the seek to a quarter', () => video<boolean>(atQuarter))
    const reference = await settledStagePicture()
    await program.clickAt('.timeline', 0.97)
    await until('the seek near the end', () => video<boolean>('!v.seeking && v.currentTime > 11'))
    await program.click('.transport-play')
    await until('the end', () => video<boolean>('v.ended || (v.paused && v.currentTime >= v.duration - 0.05)'), 30_000)
    const last = await settledStagePicture()
    await program.clickAt('.timeline', 0.25)
    await until('the seek back', () => video<boolean>(atQuarter))
    const sought = await settledStagePicture()
    const fromLast = pictureDifference(last, sought)
    const fromReference = pictureDifference(reference, sought)
    expect(pictureDifference(reference, last)).toBeGreaterThan(1)
    expect(fromReference).toBeLessThan(fromLast / 2)
  })

  test('cuts two clips and moves the band of the first', async () => {
    await program.clickAt('.timeline', 0.1)
    await until('the first seek', () => video<boolean>('!v.seeking && Math.abs(v.currentTime - v.duration * 0.1) < 0.3'))
    await program.click('.editor-tools button:nth-of-type(1)')
    await program.clickAt('.timeline', 0.35)
    await until('the second seek', () => video<boolean>('!v.seeking && Math.abs(v.currentTime - v.duration * 0.35) < 0.3'))
    await program.click('.editor-tools button:nth-of-type(2)')
    await until('the first clip', () => page<boolean>(`return document.querySelectorAll('.clip-row').length === 1`))

    // The band of a 16:9 frame covers 31.6 % of it and starts centred; dragged to the left edge it stops there.
    const band = () => page<{ left: number; width: number; frame: number; crop: string }>(`
      const b = document.querySelector('.stage-band').getBoundingClientRect();
      const f = document.querySelector('.stage').getBoundingClientRect();
      return { left: (b.left - f.left) / f.width, width: b.width / f.width, frame: f.width, crop: document.querySelector('.editor-crop-value').textContent }`)
    const before = await band()
    expect(before.width).toBeCloseTo(0.3164, 2)
    expect(before.crop).toBe('0.50')
    await program.drag('.stage', { x: 0.5, y: 0.5 }, { x: 0.02, y: 0.5 })
    const after = await until('the band at the left edge', async () => {
      const b = await band()
      return b.crop === '0.00' ? b : null
    })
    expect(after.left).toBeCloseTo(0, 2)

    await program.clickAt('.timeline', 0.55)
    await until('the third seek', () => video<boolean>('!v.seeking && Math.abs(v.currentTime - v.duration * 0.55) < 0.3'))
    await program.click('.editor-tools button:nth-of-type(1)')
    await program.clickAt('.timeline', 0.8)
    await until('the fourth seek', () => video<boolean>('!v.seeking && Math.abs(v.currentTime - v.duration * 0.8) < 0.3'))
    await program.click('.editor-tools button:nth-of-type(2)')
    await until('the second clip', () => page<boolean>(`return document.querySelectorAll('.clip-row').length === 2`))
    // The second clip took the default crop, not the first clip's.
    expect((await band()).crop).toBe('0.50')
    await shot('editor')
  })

  test('posts both clips with the export progress shown, and both reach "Published"', async () => {
    const times = await page<string[]>(`return [...document.querySelectorAll('.clip-times')].map((e) => e.textContent)`)
    const lengths = times.map((text) => {
      const [start, end] = text.split(' → ').map(parseStamp)
      return end - start
    })

    await program.click('.editor-export')
    await until('the post dialog', () => page<boolean>(`return !!document.querySelector('[role="dialog"]')`))
    expect(await page<string>(`return document.querySelector('.post-heading').textContent`)).toBe('Post 2 shorts')
    expect(await page<string>(`return document.querySelector('input[name="title"]').value`)).toBe('Session 1')
    await program.type('input[name="title"]', 'Best')
    await program.type('input[name="tags"]', 'gaming, , clip')
    await until('youtube connected', () => page<boolean>(`return /connected/.test(document.querySelector('[data-service="youtube"]').textContent)`))
    await shot('post-dialog')

    // Every status text a clip row shows, as it changes.
    await page(`
      window.__seen = [];
      const note = () => document.querySelectorAll('.clip-status').forEach((e, i) => {
        const text = e.textContent.trim();
        if (window.__seen[window.__seen.length - 1]?.text !== text) window.__seen.push({ i, text });
      });
      new MutationObserver(note).observe(document.querySelector('.clip-list'), { subtree: true, childList: true, characterData: true });`)
    await until('an enabled Post button', () => page<boolean>(`return !document.querySelector('.post-submit').disabled`))
    await program.click('.post-submit')
    const statuses = await until(
      'both clips published',
      async () => {
        const texts = await page<string[]>(`return [...document.querySelectorAll('.clip-status')].map((e) => e.textContent.trim())`)
        return texts.length === 2 && texts.every((text) => text.startsWith('Published')) ? texts : null
      },
      120_000,
    )
    expect(statuses).toEqual(['Published ↗', 'Published ↗'])
    const seen = await page<{ i: number; text: string }[]>('return window.__seen')
    for (const clip of [0, 1]) {
      const texts = seen.filter((s) => s.i === clip).map((s) => s.text)
      expect(texts.some((text) => /^Exporting [1-9]\d?%$/.test(text))).toBe(true)
      expect(texts).toEqual(expect.arrayContaining(['Uploading…', 'Processing on server…']))
    }

    const received = [...(service.state.autopost.posts as Map<number, ReceivedPost>).values()].sort((a, b) => a.id - b.id)
    expect(received.map((upload) => upload.fields)).toEqual([
      { title: 'Best (1)', description: null, privacy: 'private', publish_at: null, tags: ['gaming', 'clip'], services: ['youtube'] },
      { title: 'Best (2)', description: null, privacy: 'private', publish_at: null, tags: ['gaming', 'clip'], services: ['youtube'] },
    ])
    for (const [index, upload] of received.entries()) {
      expect(upload.file.contentType).toBe('video/mp4')
      expect(upload.file.name).toMatch(new RegExp(`^Session 1_clip${index + 1}_\\d+\\.mp4$`))
      expect(existsSync(upload.file.path)).toBe(true)
      const probe = ffprobe(upload.file.path)
      const videoStream = probe.streams.find((s) => s.codec_type === 'video')!
      const audioStream = probe.streams.find((s) => s.codec_type === 'audio')!
      expect([videoStream.codec_name, videoStream.width, videoStream.height]).toEqual(['h264', 1080, 1920])
      expect(audioStream.codec_name).toBe('aac')
      expect(Math.abs(Number(probe.format.duration) - lengths[index])).toBeLessThan(0.15)
    }
    // The exported files are in the recordings' "clips" folder.
    expect(execFileSync('ls', [join(recordings, 'clips')]).toString().trim().split('\n')).toHaveLength(2)
  })
})
