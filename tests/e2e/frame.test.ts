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
