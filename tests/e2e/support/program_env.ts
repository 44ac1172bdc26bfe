// What every real-window run against the test services starts with: the program's environment (its own home,
// data and cache folders, the loopback service trusted through the test CA), its store files, and real X
// windows for it to capture.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

// The part of a started fake service the program is pointed at.
export interface TestServices {
  host: string
  caFile: string
  updater?: { manifestUrl: string }
}

// The program's environment for a run in `home` against `service`; `extra` adds to it or overrides it.
export function testServicesEnv(home: string, service: TestServices, extra: Record<string, string> = {}): Record<string, string> {
  return {
    HOME: home,
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_DATA_HOME: join(home, 'data'),
    KELVANE_TEST_SERVICES: '1',
    KELVANE_SERVICE_HOST: service.host,
    KELVANE_TEST_CA_FILE: service.caFile,
    ...extra,
  }
}

// Writes store files (name -> its JSON object, e.g. "config.json") into the program's data folder under
// `home`, and answers that folder.
export function writeStoreFiles(home: string, files: Record<string, unknown>): string {
  const data = join(home, 'data', 'com.kelvane.app')
  mkdirSync(data, { recursive: true })
  for (const [name, value] of Object.entries(files)) writeFileSync(join(data, name), JSON.stringify(value))
  return data
}

// A real X window with a moving picture (a bouncing ball) to capture. With `title`, the window is named from
// the stream's title tag; with `env` holding a sound server's settings and `sound`, a tone plays there too.
export function paintedWindow(
  display: string,
  options: { width: number; height: number; framerate?: number; title?: string; sound?: boolean; env?: Record<string, string> },
): ChildProcess {
  const caps = `video/x-raw,width=${options.width},height=${options.height}${options.framerate ? `,framerate=${options.framerate}/1` : ''}`
  const args = ['-q', 'videotestsrc', 'pattern=ball', 'is-live=true', '!', caps]
  if (options.title !== undefined) args.push('!', 'taginject', `tags="title=\\"${options.title}\\""`)
  args.push('!', 'ximagesink')
  if (options.sound) args.push('audiotestsrc', 'is-live=true', 'wave=sine', '!', 'pulsesink')
  return spawn('gst-launch-1.0', args, { env: { ...process.env, ...options.env, DISPLAY: display }, stdio: 'ignore' })
}

// A solid-colour X window with a title of its own at a place of its own ("+X+Y"), clear of the program's window
// (a capture may read a window's pixels from the screen).
export function colourWindow(display: string, title: string, colour: string, place: string): ChildProcess {
  return spawn('xmessage', ['-geometry', `640x360${place}`, '-title', title, '-bg', colour, '-fg', colour, '-bd', colour, '-buttons', '', title], {
    env: { ...process.env, DISPLAY: display },
    stdio: 'ignore',
  })
}

// Whether a window whose title starts with `title` is on the display (the video sink adds " : " and the
// program's name to it). A window may appear before it is named: the picker lists windows once as it opens,
// so a test waits for the name first.
export function windowTitled(display: string, title: string): boolean {
  try {
    return execFileSync('xwininfo', ['-root', '-tree', '-display', display], { encoding: 'utf8', timeout: 10_000 }).includes(` "${title}`)
  } catch {
    return false
  }
}
