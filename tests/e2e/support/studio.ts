// What the Clip Studio's window tests and benchmarks share: a recording to open, the sign-in that leads to the
// start screen, and the stage's picture as the window draws it.
import { execFileSync } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { ProgramSession } from './webdriver'
import { until } from './waiting'

// A recording of `seconds` of moving picture (1920 x 1080, 30 frames a second) and a tone, coded by ffmpeg.
export function writeTestRecording(file: string, seconds: number): void {
  execFileSync('ffmpeg', [
    '-v', 'error',
    '-f', 'lavfi', '-i', `testsrc2=size=1920x1080:rate=30:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '30',
    '-c:a', 'aac', '-movflags', '+faststart',
    file,
  ])
}

// Signs in as the fake service's streamer and waits for the start screen.
export async function signInToStart(program: ProgramSession): Promise<void> {
  const page = <T>(script: string) => program.execute<T>(script)
  await until('the sign-in screen', () => page<boolean>(`return !!document.querySelector('input[placeholder="Login"]')`))
  await program.type('input[placeholder="Login"]', 'streamer@kelvane.test')
  await program.type('input[placeholder="Password"]', 'correct horse')
  await program.click('form button')
  await until('the start screen', () => page<boolean>(`return location.hash === '#/start'`))
}

// The stage's box of a screenshot, 192 x 108 grey levels (ffmpeg decodes it); the screenshot is kept in `scratch`.
export async function stagePicture(program: ProgramSession, scratch: string): Promise<Buffer> {
  const box = await program.execute<{ x: number; y: number; w: number; h: number }>(
    `const r = document.querySelector('.stage').getBoundingClientRect(); return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) }`,
  )
  const shot = join(scratch, `stage-${Date.now()}.png`)
  writeFileSync(shot, await program.screenshot())
  return execFileSync('ffmpeg', ['-v', 'error', '-i', shot, '-vf', `crop=${box.w}:${box.h}:${box.x}:${box.y},scale=192:108,format=gray`, '-f', 'rawvideo', '-'])
}

// Mean absolute difference of two grey pictures, 0 to 255.
export function pictureDifference(a: Buffer, b: Buffer): number {
  let sum = 0
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i] - b[i])
  return sum / a.length
}
