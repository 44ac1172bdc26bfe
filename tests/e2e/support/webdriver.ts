// Drives the real program's window through WebKit's WebDriver: the driver starts the executable with
// automation allowed, and the session talks to the program's own web view.
import { spawn, type ChildProcess } from 'node:child_process'
import { createServer } from 'node:net'
import { childProcesses } from './processes'
import { stopChild } from './xvfb'

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.listen(0, '127.0.0.1', () => {
      const address = server.address()
      server.close(() => (typeof address === 'object' && address ? resolve(address.port) : reject(new Error('no port'))))
    })
  })
}

async function request(base: string, method: string, path: string, body?: unknown): Promise<unknown> {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60_000),
  })
  const payload = (await response.json()) as { value: unknown }
  if (!response.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(payload.value)}`)
  return payload.value
}

// The W3C key under which an element reference travels.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf'
// The W3C key code of Backspace, which deletes a selection as a user's key does (with the page's input events).
const BACKSPACE = '\uE003'

// Marks `arguments[0]` so that the next click event reaching it (its own or a child's) is kept under the token
// `arguments[1]`; answers false, and marks nothing, for a disabled control, which gets no click event at all.
const WATCH_CLICK = `const [element, token] = arguments
if (element.matches(':disabled')) return false
const seen = (window.__clicksSeen ??= new Set())
element.addEventListener('click', () => seen.add(token), { capture: true, once: true })
return true`
// Whether the click kept under `arguments[1]` reached `arguments[0]`, or the element has left the page.
const CLICK_SEEN = 'return !arguments[0].isConnected || (window.__clicksSeen?.has(arguments[1]) ?? false)'
// What lies at the centre of `arguments[0]`, where the driver clicks, to tell a lost click from a covered control.
const AT_CENTRE = `const box = arguments[0].getBoundingClientRect()
const found = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)
return found ? found.outerHTML.slice(0, 160) : 'nothing'`
// How long a click may take to reach the page before it counts as lost, and how often it is made in all.
const CLICK_SEEN_MS = 8_000
const CLICK_ATTEMPTS = 3

// A selector starting with "/" is an XPath (to find a control by its text), any other a CSS selector.
async function findElement(base: string, session: string, selector: string): Promise<string> {
  const using = selector.startsWith('/') ? 'xpath' : 'css selector'
  const found = (await request(base, 'POST', `${session}/element`, { using, value: selector })) as Record<string, string>
  return found[ELEMENT_KEY]
}

export interface ProgramSession {
  url(): Promise<string>
  title(): Promise<string>
  // Runs `script` in the page; it calls arguments[arguments.length - 1] with its result.
  executeAsync<T>(script: string, args?: unknown[]): Promise<T>
  execute<T>(script: string, args?: unknown[]): Promise<T>
  windowRect(): Promise<{ width: number; height: number }>
  setWindowRect(rect: { x?: number; y?: number; width: number; height: number }): Promise<void>
  // Empties the first element matching `selector` and types into it, as the keyboard would.
  type(selector: string, text: string): Promise<void>
  click(selector: string): Promise<void>
  // Moves the pointer over the element, as a user does to show what appears on hover.
  hover(selector: string): Promise<void>
  // Presses the element at a point given as fractions of its box (0.5, 0.5 is its centre), or drags across it.
  clickAt(selector: string, x: number, y?: number): Promise<void>
  drag(selector: string, from: { x: number; y: number }, to: { x: number; y: number }): Promise<void>
  // Later scripts run in the frame of the first element matching `selector`, or in the top document again (null).
  switchToFrame(selector: string | null): Promise<void>
  // The page as a PNG.
  screenshot(): Promise<Buffer>
  output(): string
  close(): Promise<void>
}

// The programs started and not yet closed, so that a failing test can show what they wrote meanwhile.
const openPrograms = new Set<ProgramSession>()

export function runningPrograms(): ProgramSession[] {
  return [...openPrograms]
}

// Starts WebKitWebDriver and, through it, the program; answers once the session is up.
async function launch(options: { binary: string; display: string; env?: Record<string, string> }) {
  const port = await freePort()
  const driver: ChildProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, ...options.env, DISPLAY: options.display, KELVANE_AUTOMATION: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  // The output keeps growing after the start: it is read from this record as it is then.
  const launched = { driver, base: `http://127.0.0.1:${port}`, output: '', sessionId: '' }
  driver.stdout!.on('data', (c: Buffer) => (launched.output += c.toString()))
  driver.stderr!.on('data', (c: Buffer) => (launched.output += c.toString()))
  try {
    for (let attempt = 0; attempt < 100; attempt++) {
      try {
        await fetch(`${launched.base}/status`, { signal: AbortSignal.timeout(1000) })
        break
      } catch {
        await new Promise((r) => setTimeout(r, 100))
      }
    }
    const created = (await request(launched.base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: options.binary, args: [] } } },
    })) as { sessionId: string }
    launched.sessionId = created.sessionId
    return launched
  } catch (error) {
    // Nothing of a start that failed stays behind: the program the driver started goes with the driver.
    for (const child of driver.pid ? childProcesses(driver.pid) : []) {
      try {
        process.kill(child, 'SIGKILL')
      } catch {
        // Already gone.
      }
    }
    await stopChild(driver)
    throw Object.assign(error instanceof Error ? error : new Error(String(error)), { output: launched.output })
  }
}

// How many times a program whose session never comes up is started in all.
const LAUNCH_ATTEMPTS = 2

export async function startProgram(options: {
  binary: string
  display: string
  env?: Record<string, string>
}): Promise<ProgramSession> {
  // On a heavily loaded machine the driver has once left a new session unanswered for a minute, with nothing
  // from the program to say why. Such a start is given up and made once more, said in the run's output with
  // what the driver and the program wrote; a second failure fails the test with that output.
  const launched = await (async () => {
    for (let attempt = 1; ; attempt++) {
      try {
        return await launch(options)
      } catch (error) {
        const output = (error as { output?: string }).output ?? ''
        if (attempt === LAUNCH_ATTEMPTS) throw new Error(`the program's session did not start: ${String(error)}\n${output}`)
        console.warn(`[webdriver] the program's session did not start (${String(error)}); starting it again. Output:\n${output}`)
      }
    }
  })()
  const { driver, base, sessionId } = launched
  const session = `/session/${sessionId}`
  const execute = async <T>(script: string, args: unknown[] = []) =>
    (await request(base, 'POST', `${session}/execute/sync`, { script, args })) as T
  let clicks = 0
  // Pointer moves are relative to the element's centre; x and y are fractions of its box.
  const pointAt = async (selector: string, x: number, y: number) => {
    const id = await findElement(base, session, selector)
    const rect = (await request(base, 'GET', `${session}/element/${id}/rect`)) as { width: number; height: number }
    return {
      type: 'pointerMove',
      duration: 0,
      origin: { [ELEMENT_KEY]: id },
      x: Math.round((x - 0.5) * rect.width),
      y: Math.round((y - 0.5) * rect.height),
    }
  }
  const pointer = async (steps: unknown[]) => {
    await request(base, 'POST', `${session}/actions`, {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: steps }],
    })
    await request(base, 'DELETE', `${session}/actions`)
  }
  const program: ProgramSession = {
    url: async () => (await request(base, 'GET', `${session}/url`)) as string,
    title: async () => (await request(base, 'GET', `${session}/title`)) as string,
    executeAsync: async <T>(script: string, args: unknown[] = []) =>
      (await request(base, 'POST', `${session}/execute/async`, { script, args })) as T,
    execute,
    windowRect: async () => (await request(base, 'GET', `${session}/window/rect`)) as { width: number; height: number },
    setWindowRect: async (rect: { x?: number; y?: number; width: number; height: number }) => {
      await request(base, 'POST', `${session}/window/rect`, rect)
    },
    type: async (selector: string, text: string) => {
      const id = await findElement(base, session, selector)
      await request(base, 'POST', `${session}/element/${id}/clear`, {})
      await request(base, 'POST', `${session}/element/${id}/value`, { text })
      // The page can draw its own value back into the field between the clear and the keys (a re-render from
      // its model, which the clear does not reach), leaving "its value" + text. The field is read back and, if
      // it does not hold the text, its whole content is selected and typed over, at most twice more.
      for (let attempt = 0; attempt < 2; attempt++) {
        const value = await request(base, 'GET', `${session}/element/${id}/property/value`)
        if (typeof value !== 'string' || value === text) return
        await execute('arguments[0].select()', [{ [ELEMENT_KEY]: id }])
        await request(base, 'POST', `${session}/element/${id}/value`, { text: BACKSPACE + text })
      }
    },
    // On a heavily loaded machine the driver has reported a click done that the page never received: no
    // click event, no handler run. Each click therefore watches for its own event on the element, and one the
    // page has not seen within 8 s is made again, at most twice more, each retry said in the run's output. An
    // element that has left the page was answered; an error while asking counts as seen too, so that a click
    // is never doubled on a guess.
    click: async (selector: string) => {
      const id = await findElement(base, session, selector)
      const element = { [ELEMENT_KEY]: id }
      const token = `click-${++clicks}`
      const watched = await execute<boolean>(WATCH_CLICK, [element, token])
      for (let attempt = 1; ; attempt++) {
        await request(base, 'POST', `${session}/element/${id}/click`, {})
        if (!watched) return
        const end = Date.now() + CLICK_SEEN_MS
        for (;;) {
          try {
            if (await execute<boolean>(CLICK_SEEN, [element, token])) return
          } catch {
            return
          }
          if (Date.now() > end) break
          await new Promise((r) => setTimeout(r, 100))
        }
        const centre = await execute<string>(AT_CENTRE, [element]).catch((error) => String(error))
        const last = attempt === CLICK_ATTEMPTS
        console.warn(
          `[webdriver] click ${attempt} on ${selector} not seen by the page in ${CLICK_SEEN_MS / 1000} s ` +
            `(at its centre: ${centre})${last ? '' : '; clicking again'}`,
        )
        if (last) return
      }
    },
    hover: async (selector: string) => {
      const origin = { [ELEMENT_KEY]: await findElement(base, session, selector) }
      await request(base, 'POST', `${session}/actions`, {
        actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin, x: 0, y: 0 }] }],
      })
    },
    clickAt: async (selector, x, y = 0.5) => {
      const move = await pointAt(selector, x, y)
      await pointer([move, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }])
    },
    drag: async (selector, from, to) => {
      const start = await pointAt(selector, from.x, from.y)
      const end = await pointAt(selector, to.x, to.y)
      await pointer([start, { type: 'pointerDown', button: 0 }, { ...end, duration: 200 }, { type: 'pointerUp', button: 0 }])
    },
    switchToFrame: async (selector) => {
      const id = selector === null ? null : { [ELEMENT_KEY]: await findElement(base, session, selector) }
      await request(base, 'POST', `${session}/frame`, { id })
    },
    // The web view answers a screenshot after its next drawing; a still page composited without GL draws
    // nothing more and the answer never comes. So a one-pixel mark, all but transparent, changes on every frame
    // while the screenshot is taken.
    screenshot: async () => {
      await execute(`const mark = document.createElement('div');
        mark.id = '__kelvane_screenshot_mark';
        mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647;background:black;opacity:0.003';
        document.documentElement.append(mark);
        let odd = false;
        const step = () => { if (!mark.isConnected) return; odd = !odd; mark.style.opacity = odd ? '0.004' : '0.003'; requestAnimationFrame(step); };
        requestAnimationFrame(step);`)
      try {
        return Buffer.from((await request(base, 'GET', `${session}/screenshot`)) as string, 'base64')
      } finally {
        await execute("document.getElementById('__kelvane_screenshot_mark')?.remove()").catch(() => undefined)
      }
    },
    output: () => launched.output,
    close: async () => {
      try {
        await request(base, 'DELETE', session)
      } catch {
        // The program may already have gone with its window.
      } finally {
        openPrograms.delete(program)
        await stopChild(driver)
      }
    },
  }
  openPrograms.add(program)
  return program
}
