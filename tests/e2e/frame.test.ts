// The page's frame in the real program window against the loopback fake service: signing in, the session
// kept across restarts with its token sealed, the settings kept across restarts, and the lock on a 426.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { startService } from '../fake-service/service.js'
import { programBinary } from './support/program_binary'
import { startProgram, type ProgramSession } from './support/webdriver'
import { startXvfb, type Xvfb } from './support/xvfb'
import { removeScratch } from './support/scratch'
import { until } from './support/waiting'

const binary = programBinary()
const screenshots = resolve(__dirname, '../../build/screenshots')

type FakeService = Awaited<ReturnType<typeof startService>>

// What the fake service answers.
const WRONG_PASSWORD_TEXT = 'These credentials do not match our records.'
const FIELD_ERRORS_TEXT = 'The email must be a valid email address.'
const UPGRADE_MESSAGE = 'Kelvane 0.7.6 can no longer go live. Please update.'
const TWO_FIELD_ERRORS = {
  email: ['The email must be a valid email address.', 'The email may not be greater than 255 characters.'],
  password: ['The password must be at least 8 characters.'],
}

describe('the page frame in the program window', () => {
  let xvfb: Xvfb
  let service: FakeService
  let home: string
  let program: ProgramSession | null = null

  const dataDir = () => join(home, 'data', 'com.kelvane.app')
  const authFile = () => JSON.parse(readFileSync(join(dataDir(), 'auth.json'), 'utf8')) as Record<string, unknown>

  async function start(): Promise<ProgramSession> {
    await program?.close()
    program = await startProgram({
      binary,
      display: xvfb.display,
      env: {
        HOME: home,
        XDG_CACHE_HOME: join(home, 'cache'),
        XDG_DATA_HOME: join(home, 'data'),
        XDG_CONFIG_HOME: join(home, 'config'),
        KELVANE_TEST_SERVICES: '1',
        KELVANE_SERVICE_HOST: service.host,
        KELVANE_TEST_CA_FILE: service.caFile,
      },
    })
    return program
  }

  // Polls the page until `condition` (a script expression) holds, for at most `timeoutMs`. A script that throws
  // (the page just restarted and has not mounted its app yet) is tried again.
  async function waitFor(condition: string, timeoutMs = 15_000): Promise<void> {
    try {
      await until(condition, () => program!.execute<boolean>(`return Boolean(${condition})`), timeoutMs)
    } catch (error) {
      throw new Error(`the page never reached: ${String(error)}\n${program!.output()}`)
    }
  }

  const text = (selector: string) => program!.execute<string | null>(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`)
  // The page's own stores, reached through the handle Vue leaves on the mount element.
  const store = (id: string) => `document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get(${JSON.stringify(id)})`

  // After the screen's images are in and two frames have been drawn.
  async function shoot(name: string): Promise<void> {
    await waitFor("[...document.images].every((image) => image.complete && image.naturalWidth > 0)")
    await program!.executeAsync('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)))')
    mkdirSync(screenshots, { recursive: true })
    writeFileSync(join(screenshots, `${name}.png`), await program!.screenshot())
  }

  async function signIn(email: string, password: string): Promise<void> {
    await program!.type('input[type=email]', email)
    await program!.type('input[type=password]', password)
    await program!.click('button[type=submit]')
  }

  beforeAll(async () => {
    xvfb = await startXvfb()
    home = mkdtempSync(join(tmpdir(), 'kelvane-frame-'))
    service = await startService()
  })

  afterAll(async () => {
    await program?.close()
    await service?.stop()
    await xvfb?.stop()
    removeScratch(home)
  })

  test('a sign-in with wrong credentials shows the service errors under the form and stores nothing', async () => {
    await start()
    await waitFor("location.hash === '#/login' && document.querySelector('.login')")
    await signIn('streamer@kelvane.test', 'wrong horse')
    await waitFor("document.querySelector('.login-error').textContent !== ''")
    expect(await text('.login-error')).toBe(WRONG_PASSWORD_TEXT)
    await shoot('login-error')

    await signIn('not-an-address', 'x')
    await waitFor(`!['', ${JSON.stringify(WRONG_PASSWORD_TEXT)}].includes(document.querySelector('.login-error').textContent)`)
    expect(await text('.login-error')).toBe(FIELD_ERRORS_TEXT)
    expect(await program!.execute<string>('return location.hash')).toBe('#/login')
    expect(existsSync(join(dataDir(), 'auth.json')) ? authFile().sessionHash : undefined).toBeUndefined()

    // Messages of two fields: one a line, as drawn (innerText follows the layout, textContent does not).
    service.setMode('POST /api/login', { status: 422, json: { message: 'The given data was invalid.', errors: TWO_FIELD_ERRORS } })
    await signIn('someone@kelvane.test', 'short')
    await waitFor(`document.querySelector('.login-error').textContent.includes(${JSON.stringify(TWO_FIELD_ERRORS.password[0])})`)
    service.setMode('POST /api/login', null)
    const lines = await program!.execute<string>("return document.querySelector('.login-error').innerText")
    expect(lines.split('\n')).toEqual([TWO_FIELD_ERRORS.email[0], TWO_FIELD_ERRORS.password[0]])
    const [height, lineHeight] = await program!.execute<number[]>(
      "const p = document.querySelector('.login-error'); return [p.getBoundingClientRect().height, parseFloat(getComputedStyle(p).fontSize)]",
    )
    expect(height).toBeGreaterThanOrEqual(2 * lineHeight)
    await shoot('login-two-field-errors')
  })

  test('a good sign-in reaches /start and keeps the token sealed in the store file', async () => {
    await signIn('streamer@kelvane.test', 'correct horse')
    await waitFor("location.hash === '#/start'")
    const token = await program!.execute<string>(`return ${store('user')}.sessionHash`)
    expect(token).not.toBe('')
    const file = authFile()
    expect(file.name).toBe('Streamer')
    expect(file.userId).toBeGreaterThan(0)
    expect(typeof file.sessionHash).toBe('string')
    expect(readFileSync(join(dataDir(), 'auth.json'), 'utf8')).not.toContain(token)
  })

  test('a restart with the stored session skips the sign-in; settings changed now survive the next restart', async () => {
    const before = service.state.requests.length
    await start()
    await waitFor(`location.hash === '#/start' && !${store('user')}.hydrating`)
    expect(await program!.execute<boolean>(`return ${store('user')}.isLoggedIn`)).toBe(true)
    expect(await program!.execute<boolean>("return document.querySelector('.login') === null")).toBe(true)
    const seen = service.state.requests.slice(before).map((r: { method: string; path: string }) => `${r.method} ${r.path}`)
    expect(seen).toContain('GET /api/user')
    expect(seen).not.toContain('POST /api/login')

    await waitFor(`${store('settings')}.hydrated`)
    const firstPath = await program!.execute<string>(`return ${store('settings')}.recordingPath`)
    expect(firstPath).not.toBe('')
    await program!.executeAsync(`
      const done = arguments[arguments.length - 1];
      const settings = ${store('settings')};
      Promise.all([
        settings.setVisibility('private'),
        settings.setHideWatermark(true),
        settings.setAllowAssistantControl(false),
        settings.setLastSource({ kind: 'monitor', index: 1, name: 'Second' }),
        settings.setLastMic({ on: false, deviceId: 'usb-mic' }),
      ]).then(() => done(null));`)

    await start()
    await waitFor(`${store('settings')}.hydrated`)
    const settings = await program!.execute<Record<string, unknown>>(`
      const s = ${store('settings')};
      return { recordingPath: s.recordingPath, visibility: s.visibility, hideWatermark: s.hideWatermark,
               allowAssistantControl: s.allowAssistantControl, lastSource: s.lastSource, lastMic: s.lastMic };`)
    expect(settings).toEqual({
      recordingPath: firstPath,
      visibility: 'private',
      hideWatermark: true,
      allowAssistantControl: false,
      lastSource: { kind: 'monitor', index: 1, name: 'Second' },
      lastMic: { on: false, deviceId: 'usb-mic' },
    })
  })

  // Whether each option of the open menu lies whole inside the window and is what a click at its centre reaches.
  const menuOptionsShown = () =>
    program!.execute<Array<{ text: string; whole: boolean; reached: boolean }>>(`
      return [...document.querySelectorAll('[role=menu] [role=menuitemradio]')].map((option) => {
        const box = option.getBoundingClientRect();
        const whole = box.height > 0 && box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth;
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return { text: option.textContent.trim(), whole, reached: !!hit && option.contains(hit) };
      });`)

  async function setWindowSize(width: number, height: number): Promise<void> {
    await program!.execute(
      `window.__KELVANE__.invoke('plugin:window|set_size', { label: 'main', value: { Logical: { width: ${width}, height: ${height} } } })`,
    )
    await waitFor(`innerWidth === ${width} && innerHeight === ${height}`)
  }

  test.each([
    { width: 800, height: 600 },
    { width: 1280, height: 760 },
  ])('at $width x $height every set-up menu shows all its options whole inside the window', async ({ width, height }) => {
    await waitFor("location.hash === '#/start' && document.querySelector('.idle-setup .device-trigger')")
    await setWindowSize(width, height)
    // Each trigger named by its place, for the clicks.
    const count = await program!.execute<number>(`
      const triggers = [...document.querySelectorAll('.idle-setup .device-trigger:not([disabled])')];
      triggers.forEach((trigger, index) => trigger.setAttribute('data-menu-probe', String(index + 1)));
      return triggers.length;`)
    // Who can watch and Quality at least; the microphone's too when the machine has one.
    expect(count).toBeGreaterThanOrEqual(2)
    for (let index = 1; index <= count; index++) {
      await program!.click(`[data-menu-probe="${index}"]`)
      await waitFor("document.querySelector('[role=menu]')")
      const options = await menuOptionsShown()
      expect(options.length).toBeGreaterThan(0)
      expect(options.filter((option) => !option.whole || !option.reached)).toEqual([])
      await shoot(`setup-menu-${index}-${width}x${height}`)
      await program!.click(`[data-menu-probe="${index}"]`)
      await waitFor("!document.querySelector('[role=menu]')")
    }
    await setWindowSize(800, 600)
  })

  test("the window picker's Entire Screen tile draws its monitor glyph", async () => {
    await waitFor("location.hash === '#/start' && document.querySelector('.idle-change')")
    await program!.click('.idle-change')
    await waitFor("document.querySelector('.picker-card') && !document.body.innerText.includes('Scanning windows')")
    // Drawn with the tile's own font into a canvas: a glyph from a font that has it is in colour, where the
    // missing-glyph box would be in the one ink colour.
    const glyph = await program!.execute<{ shown: boolean; coloured: number; inked: number }>(`
      const tile = document.querySelector('.picker-tile-glyph');
      const style = getComputedStyle(tile ?? document.body);
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const context = canvas.getContext('2d');
      context.font = '40px ' + style.fontFamily;
      context.fillStyle = '#000';
      context.textBaseline = 'middle';
      context.fillText('\u{1F5A5}', 8, 32);
      const pixels = context.getImageData(0, 0, 64, 64).data;
      let coloured = 0, inked = 0;
      for (let at = 0; at < pixels.length; at += 4) {
        if (pixels[at + 3] > 128) inked++;
        if (pixels[at + 3] > 128 && Math.max(pixels[at], pixels[at + 1], pixels[at + 2]) - Math.min(pixels[at], pixels[at + 1], pixels[at + 2]) > 40) coloured++;
      }
      return { shown: !!tile, coloured, inked };`)
    expect(glyph.inked).toBeGreaterThan(100)
    expect(glyph.coloured).toBeGreaterThan(100)
    await shoot('picker-800x600')
    await program!.click('.picker-close')
    await waitFor("!document.querySelector('.picker-card')")
  })

  test('a 426 from the service locks the page on "Update required" with its message', async () => {
    service.setMode('unsupported', UPGRADE_MESSAGE)
    await start()
    await waitFor("location.hash === '#/update-required' && document.querySelector('.update-required')")
    expect(await text('.update-required h1')).toBe('Update required')
    expect(await text('.update-required-message')).toBe(UPGRADE_MESSAGE)
    await shoot('update-required')
    await program!.execute("location.hash = '#/login'")
    await new Promise((r) => setTimeout(r, 300))
    expect(await program!.execute<string>('return location.hash')).toBe('#/update-required')
  })
})
