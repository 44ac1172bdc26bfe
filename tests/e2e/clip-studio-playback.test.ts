// The first play of a recording in the form the program writes it: fragmented MP4 from GStreamer's muxer in
// fragments of one second, as the recording branch makes it (the other Clip Studio test plays a file with its
// index at the front). After one press of play the time must run and the picture move.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startProgram, type ProgramSession } from './support/webdriver'
import { startXvfb, type Xvfb } from './support/xvfb'
import { startService } from '../fake-service/service.js'
import { programBinary } from './support/program_binary'
import { removeScratch } from './support/scratch'
import { testServicesEnv } from './support/program_env'
import { until } from './support/waiting'
import { pictureDifference, signInToStart, stagePicture } from './support/studio'

const binary = programBinary()
const RECORDING_SECS = 12
// The recording branch's fragment length.
const FRAGMENT_MS = 1000

describe('Clip Studio playback of a fragmented recording', () => {
  let xvfb: Xvfb
  let program: ProgramSession
  let service: Awaited<ReturnType<typeof startService>>
  let home: string

  const page = <T>(script: string) => program.execute<T>(script)
  const video = <T>(expression: string) => page<T>(`const v = document.querySelector('video'); return ${expression}`)

  const stage = () => stagePicture(program, home)

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'kelvane-playback-'))
    const recordings = join(home, 'Videos')
    mkdirSync(recordings)
    // Coded by ffmpeg (quick), then muxed again by GStreamer's MP4 muxer into fragments like a recording.
    const coded = join(home, 'coded.mp4')
    execFileSync('ffmpeg', [
      '-v', 'error',
      '-f', 'lavfi', '-i', `testsrc2=size=1920x1080:rate=30:duration=${RECORDING_SECS}`,
      '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${RECORDING_SECS}`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '60', '-bf', '0',
      '-c:a', 'aac', coded,
    ])
    execFileSync('gst-launch-1.0', [
      '-q', 'filesrc', `location=${coded}`, '!', 'qtdemux', 'name=d',
      'mp4mux', 'name=m', `fragment-duration=${FRAGMENT_MS}`, '!', 'filesink', `location=${join(recordings, 'Session 1.mp4')}`,
      'd.video_0', '!', 'queue', '!', 'h264parse', '!', 'm.',
      'd.audio_0', '!', 'queue', '!', 'aacparse', '!', 'm.',
    ])
    const data = join(home, 'data', 'com.kelvane.app')
    mkdirSync(data, { recursive: true })
    writeFileSync(join(data, 'settings.json'), JSON.stringify({ recordingPath: recordings }))

    service = await startService({ areas: ['auth'], mediaServer: false })
    xvfb = await startXvfb()
    program = await startProgram({ binary, display: xvfb.display, env: testServicesEnv(home, service) })
    await signInToStart(program)
    await page(`location.hash = '#/editor'`)
    await until('the recordings list', () => page<boolean>(`return document.querySelectorAll('.recording').length === 1`))
  })

  afterAll(async () => {
    await program?.close()
    await xvfb?.stop()
    await service?.stop()
    if (home) removeScratch(home)
  })

  test('one press of play runs the time and moves the picture', async () => {
    await program.click('.recording')
    const duration = await until('the metadata', () => video<number | false>(`v && v.readyState >= 1 && v.duration > 0 && v.duration`), 60_000)
    expect(duration).toBeCloseTo(RECORDING_SECS, 0)
    const still = await stage()

    await program.click('.transport-play')
    // Bounded by what a busy machine may need, not by what it should take: the time passes one second and
    // the badge follows it.
    await until('the time past one second', () => video<boolean>(`!v.paused && v.currentTime > 1`), 30_000)
    await until('the badge past one second', () =>
      page<boolean>(`return !/^0:00\\./.test(document.querySelector('.stage-badge').textContent)`),
    )
    // The picture moves while it plays: a later screenshot of the stage differs from the still one.
    const moved = await until('a moving picture', async () => {
      const now = await stage()
      return pictureDifference(still, now) > 1 ? now : null
    }, 30_000)
    expect(moved.length).toBe(still.length)

    await program.click('.transport-play')
    await until('the pause', () => video<boolean>('v.paused'))
  })
})
