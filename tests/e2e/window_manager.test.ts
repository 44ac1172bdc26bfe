// The program's window under a window manager, where a resize is a request the manager grants a moment later.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { programBinary } from './support/program_binary'
import { removeScratch } from './support/scratch'
import { until } from './support/waiting'
import { startProgram, type ProgramSession } from './support/webdriver'
import { startXvfb, stopChild, type Xvfb } from './support/xvfb'

const binary = programBinary()

interface Geometry {
  size: { width: number; height: number }
  position: { x: number; y: number }
  inner: { width: number; height: number }
  workArea: { position: { x: number; y: number }; size: { width: number; height: number } }
}

describe('the program window under a window manager', () => {
  let xvfb: Xvfb
  let manager: ChildProcess
  let program: ProgramSession
  let home: string

  const invoke = (command: string, args: Record<string, unknown> = {}) =>
    `await window.__KELVANE__.invoke('plugin:window|${command}', { label: 'main', ...${JSON.stringify(args)} })`

  beforeAll(async () => {
    xvfb = await startXvfb()
    manager = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' })
    const managed = () => {
      try {
        return execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: { ...process.env, DISPLAY: xvfb.display } })
          .toString()
          .includes('window id')
      } catch {
        return false
      }
    }
    await until('the window manager', managed)
    home = mkdtempSync(join(tmpdir(), 'kelvane-window-manager-'))
    program = await startProgram({
      binary,
      display: xvfb.display,
      env: { HOME: home, XDG_CACHE_HOME: join(home, 'cache'), XDG_DATA_HOME: join(home, 'data'), DBUS_SESSION_BUS_ADDRESS: '' },
    })
    await until('the page mounted', () => program.execute<boolean>("return document.getElementById('app').childElementCount > 0"))
    // The page can be up before a busy manager has framed the window; a user's window is framed long before the
    // Clip Studio opens.
    await until('the window framed by the manager', () =>
      program.executeAsync<boolean>(
        `const done = arguments[arguments.length - 1];
         (async () => {
           const outer = ${invoke('outer_size')}, inner = ${invoke('inner_size')};
           return outer.height > inner.height;
         })().then(done, () => done(false));`,
      ),
    )
  })

  afterAll(async () => {
    await program?.close()
    if (manager) await stopChild(manager)
    await xvfb?.stop()
    if (home) removeScratch(home)
  })

  // Sets the size and centres at once, as the Clip Studio and the widening for the chat do, then reads where the
  // window settled. The window manager is held meanwhile, as a busy one is slow to grant the resize: the
  // centring must not depend on the resize having been granted first.
  async function resizeAndCentre(width: number, height: number): Promise<Geometry> {
    manager.kill('SIGSTOP')
    try {
      await program.executeAsync(
        `const done = arguments[arguments.length - 1];
         (async () => {
           ${invoke('set_size', { value: { Logical: { width, height } } })};
           ${invoke('center')};
         })().then(done, done);`,
      )
    } finally {
      manager.kill('SIGCONT')
    }
    const readGeometry = () =>
      program.executeAsync<Geometry | null>(
        `const done = arguments[arguments.length - 1];
         (async () => {
           const monitor = ${invoke('current_monitor')};
           return { size: ${invoke('outer_size')}, position: ${invoke('outer_position')}, inner: ${invoke('inner_size')},
                    workArea: monitor.workArea };
         })().then(done, (e) => done(null));`,
      )
    // The manager grants the resize and the move one after the other, and a read can fall between the two: the
    // window has settled when a read with the new size is still the same a moment later.
    return until(`the window at ${width} x ${height}, settled`, async () => {
      const read = await readGeometry()
      if (!read || read.inner.width !== width || read.inner.height !== height) return false
      await new Promise((resolve) => setTimeout(resolve, 300))
      const again = await readGeometry()
      return again !== null && JSON.stringify(again) === JSON.stringify(read) ? again : false
    })
  }

  test.each([
    { name: 'grown to the Clip Studio', width: 1120, height: 720 },
    { name: 'back to the start', width: 800, height: 600 },
  ])('a centring asked for right after a resize centres the new size: $name', async ({ width, height }) => {
    const settled = await resizeAndCentre(width, height)
    const area = settled.workArea
    // Whole inside the work area, and centred in it (within a pixel of rounding).
    expect(settled.position.x).toBeGreaterThanOrEqual(area.position.x)
    expect(settled.position.y).toBeGreaterThanOrEqual(area.position.y)
    expect(settled.position.x + settled.size.width).toBeLessThanOrEqual(area.position.x + area.size.width)
    expect(settled.position.y + settled.size.height).toBeLessThanOrEqual(area.position.y + area.size.height)
    expect(Math.abs(settled.position.x - (area.position.x + (area.size.width - settled.size.width) / 2))).toBeLessThanOrEqual(1)
    expect(Math.abs(settled.position.y - (area.position.y + (area.size.height - settled.size.height) / 2))).toBeLessThanOrEqual(1)
  })
})
