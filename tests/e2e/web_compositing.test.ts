// The web view's compositing in the real window: on this machine the only GL is Mesa's CPU rasteriser, so the
// program composites without GL, says so at start, and its web process never makes a GL context; forcing GL
// by the environment setting brings the rasteriser's threads back, which shows the check can see them.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { programBinary } from './support/program_binary'
import { findProgramProcesses, threadNames } from './support/processes'
import { startProgram } from './support/webdriver'
import { startXvfb, type Xvfb } from './support/xvfb'
import { removeScratch } from './support/scratch'
import { until } from './support/waiting'

const binary = programBinary()

// Threads of Mesa's CPU rasteriser ("llvmpipe-0" ...), made with the first GL context of a process.
const rasteriserThreads = (pid: number) => [...threadNames(pid).entries()].filter(([name]) => /^llvmpipe|^softpipe/.test(name)).reduce((n, [, count]) => n + count, 0)

async function runProgram(
  xvfb: Xvfb,
  env: Record<string, string>,
  check: (output: string, web: number) => Promise<void>,
): Promise<void> {
  const home = mkdtempSync(join(tmpdir(), 'kelvane-compositing-'))
  const program = await startProgram({
    binary,
    display: xvfb.display,
    env: { HOME: home, XDG_CACHE_HOME: join(home, 'cache'), XDG_DATA_HOME: join(home, 'data'), ...env },
  })
  try {
    await until('the page mounted', () => program.execute<boolean>("return document.getElementById('app').childElementCount > 0"))
    // Something that changes on every frame, as the live dashboard's pulse does, painted for a while.
    await program.executeAsync(`
      const done = arguments[arguments.length - 1];
      const spinner = document.createElement('div');
      spinner.style.cssText = 'position:fixed;left:8px;top:8px;width:40px;height:40px;background:red';
      document.body.append(spinner);
      spinner.animate([{ transform: 'rotate(0deg)' }, { transform: 'rotate(360deg)' }], { duration: 500, iterations: Infinity });
      let frames = 0;
      const step = () => (++frames < 30 ? requestAnimationFrame(step) : done(frames));
      requestAnimationFrame(step);`)
    const processes = await until('the program and its web process', () => findProgramProcesses(home))
    await check(program.output(), processes.web)
  } finally {
    await program.close()
    removeScratch(home)
  }
}

// The real X screen, not the web view's own screenshot: that one makes the page draw a frame first.
function screenRows(display: string, box: { x: number; y: number; width: number; height: number }): Buffer {
  return execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'x11grab', '-video_size', '1280x800', '-i', display, '-frames:v', '1',
    '-vf', `crop=${box.width}:${box.height}:${box.x}:${box.y}`, '-pix_fmt', 'rgb24', '-f', 'rawvideo', '-',
  ])
}

// The share of pixels that are the band's green.
function greenShare(rgb: Buffer): number {
  let green = 0
  for (let i = 0; i < rgb.length; i += 3) if (rgb[i] < 60 && rgb[i + 1] > 180 && rgb[i + 2] < 60) green++
  return green / (rgb.length / 3)
}

describe('the web view compositing', () => {
  let xvfb: Xvfb

  beforeAll(async () => {
    xvfb = await startXvfb()
  })

  afterAll(async () => {
    await xvfb?.stop()
  })

  test('composites without GL where the only GL is the CPU rasteriser, and says so', async () => {
    await runProgram(xvfb, {}, async (output, web) => {
      expect(output).toMatch(/\[shell\] web view compositing: software, without GL \(GL renderer: (llvmpipe|softpipe)[^\n]*\)/)
      expect(rasteriserThreads(web)).toBe(0)
    })
  })

  test('composites through GL when the setting asks for it', async () => {
    await runProgram(xvfb, { KELVANE_WEB_COMPOSITING: 'gpu' }, async (output, web) => {
      expect(output).toMatch(/\[shell\] web view compositing: GPU \(set by KELVANE_WEB_COMPOSITING; GL renderer: llvmpipe/)
      await until('the rasteriser threads in the web process', () => rasteriserThreads(web) > 0, 20_000)
    })
  })

  // A part of the window moved off the screen and back is drawn again at once, whichever way the page is
  // composited; with GL, the web view paints such an exposure with nothing until the page's next frame. The
  // page is still (no caret, no animation), so only the shell can bring the band back.
  test.each([
    { name: 'without GL', env: {} },
    { name: 'through GL', env: { KELVANE_WEB_COMPOSITING: 'gpu' } },
  ])('draws again the band a move off the top of the screen uncovered, $name', async ({ env }) => {
    const home = mkdtempSync(join(tmpdir(), 'kelvane-exposure-'))
    const still = join(home, 'still.html')
    writeFileSync(still, '<!doctype html><body style="margin:0;background:#101010"><div style="height:115px;background:#00ff00"></div></body>')
    const program = await startProgram({
      binary,
      display: xvfb.display,
      env: { HOME: home, XDG_CACHE_HOME: join(home, 'cache'), XDG_DATA_HOME: join(home, 'data'), KELVANE_TEST_START_PAGE: `file://${still}`, ...env },
    })
    const x = (...args: string[]) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display } }).toString()
    try {
      const id = await until('the program window', () => x('search', '--onlyvisible', '--name', '.').trim().split('\n')[0] || false)
      const place = () => {
        const geometry = Object.fromEntries(
          x('getwindowgeometry', '--shell', id).trim().split('\n').map((line) => line.split('=')).map(([k, v]) => [k, Number(v)]),
        ) as Record<string, number>
        return { x: geometry.X, y: geometry.Y, width: geometry.WIDTH, height: 100 }
      }
      const at = place()
      await until('the band on the screen', () => greenShare(screenRows(xvfb.display, at)) > 0.95)
      x('windowmove', '--sync', id, String(at.x), '-115')
      await new Promise((resolve) => setTimeout(resolve, 500))
      x('windowmove', '--sync', id, String(at.x), String(at.y))
      await until('the band drawn again', () => greenShare(screenRows(xvfb.display, place())) > 0.95, 10_000)
    } finally {
      await program.close()
      removeScratch(home)
    }
  })
})
