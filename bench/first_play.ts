// The first play of a recording in the Clip Studio: how the player's time runs after one press of play, and
// how the file is asked for. It opens `file` (by default one the script makes: fragmented MP4 in fragments of
// one second, as the recording branch writes, 1920 x 1080 at 60 frames a second and about 20 Mbit/s) in the
// real window, presses play and samples the video element every 250 ms for `seconds`.
// Prints: the time to the metadata; the player's time at 1, 5, 10 ... s after play; the longest span in which
// the time stood still while playing, and the sum of all such spans over 0.5 s; frames the player presented;
// and the byte ranges the shell's media origin answered before and after play, with what it sent in all.
// Whether the player's own copy of the file was complete at play decides much: the bench presses play as soon
// as the metadata is there, or `wait` seconds later.
//
//   bench/first_play.sh [file] [seconds, default 40] [wait, default 0]
import { execFileSync } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { startService } from '../tests/fake-service/service.js'
import { startProgram } from '../tests/e2e/support/webdriver'
import { startXvfb } from '../tests/e2e/support/xvfb'
import { removeScratch } from '../tests/e2e/support/scratch'
import { testServicesEnv } from '../tests/e2e/support/program_env'
import { until } from '../tests/e2e/support/waiting'

const binary = resolve(process.argv[2] ?? 'build/kelvane')
const given = process.argv[3] ? resolve(process.argv[3]) : ''
const seconds = Number(process.argv[4] ?? 40)
// Seconds between the metadata and the press of play (0: at once).
const waitSecs = Number(process.argv[5] ?? 0)
const MADE_SECS = 120
const SAMPLE_MS = 250
const STILL_MS = 500

function makeRecording(path: string, scratch: string): void {
  // Noise keeps the coder near 20 Mbit/s, as a busy game picture does; ultrafast keeps the making short.
  const coded = join(scratch, 'coded.mp4')
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=1920x1080:rate=60:duration=${MADE_SECS},noise=alls=30:allf=t`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-b:v', '20M', '-maxrate', '20M', '-bufsize', '8M',
    '-g', '120', '-bf', '0', '-pix_fmt', 'yuv420p', coded,
  ])
  execFileSync('gst-launch-1.0', [
    '-q', 'filesrc', `location=${coded}`, '!', 'qtdemux', '!', 'h264parse', '!', 'mp4mux', 'name=m', 'fragment-duration=1000',
    '!', 'filesink', `location=${path}`,
    'audiotestsrc', `num-buffers=${Math.ceil((MADE_SECS * 48000) / 1024)}`, 'samplesperbuffer=1024', '!', 'audio/x-raw,rate=48000,channels=2',
    '!', 'audioconvert', '!', 'voaacenc', 'bitrate=128000', '!', 'aacparse', '!', 'm.',
  ])
}

const home = mkdtempSync(join(tmpdir(), 'kelvane-first-play-'))
const recordings = join(home, 'Videos')
mkdirSync(recordings)
const target = join(recordings, 'Session 1.mp4')
if (given) {
  if (!existsSync(given)) throw new Error(`no such file: ${given}`)
  copyFileSync(given, target)
} else {
  console.log(`making a ${MADE_SECS} s recording (a few minutes on a busy machine)`)
  makeRecording(target, home)
}
const data = join(home, 'data', 'com.kelvane.app')
mkdirSync(data, { recursive: true })
writeFileSync(join(data, 'settings.json'), JSON.stringify({ recordingPath: recordings }))
console.log(`file: ${execFileSync('du', ['-h', target]).toString().split('\t')[0]}, load: ${execFileSync('uptime').toString().trim()}`)

const service = await startService({ areas: ['auth'], mediaServer: false })
const xvfb = await startXvfb()
const program = await startProgram({ binary, display: xvfb.display, env: testServicesEnv(home, service) })
const page = <T>(script: string) => program.execute<T>(script)
try {
  await until('the sign-in screen', () => page<boolean>(`return !!document.querySelector('input[placeholder="Login"]')`), 60_000)
  await program.type('input[placeholder="Login"]', 'streamer@kelvane.test')
  await program.type('input[placeholder="Password"]', 'correct horse')
  await program.click('form button')
  await until('the start screen', () => page<boolean>(`return location.hash === '#/start'`), 60_000)
  await page(`location.hash = '#/editor'`)
  await until('the recordings list', () => page<boolean>(`return document.querySelectorAll('.recording').length === 1`), 60_000)
  const opened = Date.now()
  await program.click('.recording')
  await until('the metadata', () => page<boolean>(`const v = document.querySelector('video'); return !!v && v.readyState >= 1 && v.duration > 0`), 120_000)
  const metadataMs = Date.now() - opened
  await new Promise((r) => setTimeout(r, waitSecs * 1000))
  const before = program.output().length
  await program.click('.transport-play')
  const pressed = Date.now()
  const samples: { at: number; time: number; frames: number; paused: boolean }[] = []
  for (let i = 0; i < (seconds * 1000) / SAMPLE_MS; i++) {
    const s = await page<{ time: number; frames: number; paused: boolean }>(
      `const v = document.querySelector('video'); return { time: v.currentTime, frames: v.getVideoPlaybackQuality().totalVideoFrames, paused: v.paused }`,
    )
    samples.push({ at: Date.now() - pressed, ...s })
    await new Promise((r) => setTimeout(r, SAMPLE_MS))
  }
  let longest = 0
  let stood = 0
  let since = 0
  const spans: string[] = []
  const close = (last: number) => {
    const span = samples[last].at - samples[since].at
    longest = Math.max(longest, span)
    if (span < STILL_MS) return
    stood += span
    spans.push(`${(span / 1000).toFixed(1)} s from ${(samples[since].at / 1000).toFixed(1)} s at time ${samples[since].time.toFixed(2)} s`)
  }
  for (let i = 1; i < samples.length; i++) {
    if (samples[i].time === samples[since].time && !samples[i].paused) continue
    close(i - 1)
    since = i
  }
  close(samples.length - 1)
  console.log(`metadata after ${(metadataMs / 1000).toFixed(1)} s`)
  for (const mark of [1, 5, 10, 20, 30, 40, 60].filter((m) => m <= seconds)) {
    const s = samples.find((x) => x.at >= mark * 1000)
    if (s) console.log(`${mark} s after play: time ${s.time.toFixed(2)} s (${Math.max(0, s.at / 1000 - s.time).toFixed(1)} s behind), ${s.frames} frames presented`)
  }
  console.log(`longest stand-still while playing: ${(longest / 1000).toFixed(1)} s; all stand-stills over ${STILL_MS} ms: ${(stood / 1000).toFixed(1)} s`)
  for (const span of spans) console.log(`  stood ${span}`)
  const answers = (text: string) => text.split('\n').filter((line) => line.startsWith('[asset] '))
  const earlier = answers(program.output().slice(0, before))
  const later = answers(program.output().slice(before))
  const sent = answers(program.output())
    .map((line) => /^\[asset\] sent (\d+) /.exec(line))
    .reduce((sum, found) => sum + (found ? Number(found[1]) : 0), 0)
  const size = statSync(target).size
  console.log(`answers of the media origin: ${earlier.length} lines before play, ${later.length} after; ${(sent / 1e6).toFixed(0)} MB sent for a file of ${(size / 1e6).toFixed(0)} MB`)
  for (const line of [...earlier, '(play)', ...later].slice(0, 120)) console.log(`  ${line}`)
} finally {
  await program.close()
  await xvfb.stop()
  await service.stop()
  removeScratch(home)
}
