// The shell's extensions from the real page: every page module of ui/src/native called in the program's
// window, the permission table's refusals, the HTTP scope (a refused address is never connected to), the
// store across a restart, the asset protocol played by the web view's own video element, and the bridge
// and navigation kept to the application's own origin.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { execFileSync } from 'node:child_process'
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import { mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { AddressInfo } from 'node:net'
import { pageModules } from './support/page_modules'
import { programBinary } from './support/program_binary'
import { startProgram, type ProgramSession } from './support/webdriver'
import { startXvfb, type Xvfb } from './support/xvfb'
import { removeScratch } from './support/scratch'

// The page without its route: the page's router keeps its route in the fragment ("#/login").
const pageOf = (url: string) => url.split('#')[0]

const binary = programBinary()

// A loopback HTTP server that counts every connection and records every request.
interface CountingServer {
  port: number
  connections: number
  requests: { method: string; url: string; headers: IncomingMessage['headers']; body: string }[]
  closedEarly: number
  server: Server
}

async function startCountingServer(handler: (req: IncomingMessage, body: string, res: ServerResponse) => void) {
  const state: CountingServer = { port: 0, connections: 0, requests: [], closedEarly: 0, server: undefined as never }
  state.server = createServer((req, res) => {
    let body = ''
    req.on('data', (c: Buffer) => (body += c.toString()))
    req.on('end', () => {
      state.requests.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body })
      handler(req, body, res)
    })
    res.on('close', () => {
      if (!res.writableFinished) state.closedEarly++
    })
  })
  state.server.on('connection', () => state.connections++)
  await new Promise<void>((resolve) => state.server.listen(0, '127.0.0.1', resolve))
  state.port = (state.server.address() as AddressInfo).port
  return state
}

function stopServer(server: CountingServer | undefined): Promise<void> {
  if (!server) return Promise.resolve()
  server.server.closeAllConnections()
  return new Promise((resolve) => server.server.close(() => resolve()))
}

async function waitFor<T>(read: () => T | undefined, what: string, timeoutMs = 10_000): Promise<T> {
  for (let waited = 0; waited < timeoutMs; waited += 100) {
    const value = read()
    if (value !== undefined && value !== false) return value
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`timed out waiting for ${what}`)
}

describe('the shell extensions in the program window', () => {
  let xvfb: Xvfb
  let program: ProgramSession
  let home: string
  let openerLog: string
  let api: CountingServer
  let outside: CountingServer
  let modules: string

  const environment = () => ({
    HOME: home,
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    KELVANE_TEST_OPENER_LOG: openerLog,
    DBUS_SESSION_BUS_ADDRESS: '',
    // The HTTP scope's plain-http loopback entries exist only in runs with the test services.
    KELVANE_TEST_SERVICES: '1',
  })

  async function start(extra: Record<string, string> = {}): Promise<ProgramSession> {
    const session = await startProgram({ binary, display: xvfb.display, env: { ...environment(), ...extra } })
    return session
  }

  // Runs `body` (an async function body over `native` and `args`) in the page and gives back its result or
  // { error } with the rejection.
  async function inPage<T>(session: ProgramSession, body: string, args: unknown[] = []): Promise<T> {
    const installed = await session.execute<boolean>('return !!window.__native')
    if (!installed) await session.execute(modules)
    return session.executeAsync<T>(
      `const done = arguments[arguments.length - 1];
       const args = Array.prototype.slice.call(arguments, 0, -1);
       const native = window.__native;
       (async () => { ${body} })().then(done, (error) => done({ error: String(error && error.message || error) }));`,
      args,
    )
  }

  function launches(): string[] {
    return existsSync(openerLog) ? readFileSync(openerLog, 'utf8').split('\n').filter(Boolean) : []
  }

  beforeAll(async () => {
    modules = await pageModules()
    xvfb = await startXvfb()
    home = mkdtempSync(join(tmpdir(), 'kelvane-e2e-ext-'))
    openerLog = join(home, 'opener.log')
    mkdirSync(join(home, 'config'), { recursive: true })
    mkdirSync(join(home, 'Films'), { recursive: true })
    writeFileSync(join(home, 'config', 'user-dirs.dirs'), 'XDG_VIDEOS_DIR="$HOME/Films"\n')
    api = await startCountingServer((req, body, res) => {
      if (req.url === '/api/slow') return // never answers; the page cancels it
      if (req.url?.startsWith('/api/echo')) {
        res.writeHead(200, { 'Content-Type': 'application/json', 'X-Reply': 'yes' })
        res.end(JSON.stringify({ method: req.method, url: req.url, body, auth: req.headers.authorization ?? null }))
        return
      }
      if (req.url === '/api/huge' || req.url === '/api/huge-declared') {
        // 65 MiB, streamed in 1 MiB pieces as the client takes them, with or without a declared length.
        const piece = Buffer.alloc(1024 * 1024, 'h')
        const total = 65
        res.writeHead(200, req.url === '/api/huge' ? { 'Content-Type': 'text/plain' }
          : { 'Content-Type': 'text/plain', 'Content-Length': String(total * piece.length) })
        let sent = 0
        const more = () => {
          while (sent < total && !res.destroyed) {
            sent++
            if (sent === total) return res.end(piece)
            if (!res.write(piece)) return res.once('drain', more)
          }
        }
        more()
        return
      }
      if (req.url === '/api/redirect') {
        res.writeHead(302, { Location: 'http://example.invalid/api/x' })
        res.end()
        return
      }
      res.writeHead(404, { 'Content-Type': 'text/plain' })
      res.end('no such thing')
    })
    outside = await startCountingServer((_req, _body, res) => res.end('should never be reached'))
    program = await start()
  })

  afterAll(async () => {
    await program?.close()
    await xvfb?.stop()
    await stopServer(api)
    await stopServer(outside)
    if (home) removeScratch(home)
  })

  test('application information and service settings', async () => {
    const info = await inPage<Record<string, unknown>>(
      program,
      `return { version: await native.app.getVersion(), name: await native.app.getName(),
                identifier: await native.app.getIdentifier(), settings: await native.app.getServiceSettings() };`,
    )
    expect(info.version).toBe('0.7.6')
    expect(info.name).toBe('Kelvane')
    expect(info.identifier).toBe('com.kelvane.app')
    const settings = info.settings as Record<string, string>
    expect(Object.keys(settings).sort()).toEqual(['serviceHost', 'sfuHostLabel', 'sfuHttpUrl', 'sfuWsUrl'])
    for (const value of Object.values(settings)) expect(typeof value).toBe('string')
    expect(settings.serviceHost.length).toBeGreaterThan(0)
  })

  test('HTTP: requests in scope answer like a fetch response', async () => {
    const base = `http://127.0.0.1:${api.port}`
    const result = await inPage<Record<string, unknown>>(
      program,
      `const [base] = args;
       const got = await native.http.fetch(base + '/api/echo?x=1', { headers: { Authorization: 'Bearer t0k' } });
       const copy = got.clone();
       const posted = await native.http.fetch(base + '/api/echo', { method: 'POST', body: '{"a":1}',
                                                                     headers: { 'Content-Type': 'application/json' } });
       const missing = await native.http.fetch(base + '/api/nothing');
       const redirected = await native.http.fetch(base + '/api/redirect');
       const json = await got.json();
       let again = null;
       try { await got.text() } catch (e) { again = String(e) }
       return { status: got.status, ok: got.ok, reply: got.headers.get('x-reply'), json, copy: await copy.text(), again,
                posted: await posted.json(), missing: [missing.status, missing.ok, await missing.text()],
                redirected: [redirected.status, redirected.headers.get('location')] };`,
      [base],
    )
    expect(result.status).toBe(200)
    expect(result.ok).toBe(true)
    expect(result.reply).toBe('yes')
    expect(result.json).toEqual({ method: 'GET', url: '/api/echo?x=1', body: '', auth: 'Bearer t0k' })
    expect(JSON.parse(result.copy as string)).toEqual(result.json)
    expect(result.again).toMatch(/already used/)
    expect(result.posted).toEqual({ method: 'POST', url: '/api/echo', body: '{"a":1}', auth: null })
    expect(result.missing).toEqual([404, false, 'no such thing'])
    // A redirect is handed to the page, never followed.
    expect(result.redirected).toEqual([302, 'http://example.invalid/api/x'])
  })

  test('HTTP: the shell holds at most 64 unread replies and lets the oldest go', async () => {
    const result = await inPage<{ first: string; kept: string[] }>(
      program,
      `const [base] = args;
       const bridge = window.__KELVANE__;
       const rids = [];
       // Sent one after another, so that the replies arrive in the order the requests were made.
       for (let i = 0; i < 65; i++) {
         const rid = await bridge.invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: base + '/api/echo?n=' + i, headers: [], body: null } });
         await bridge.invoke('plugin:http|fetch_send', { rid });
         rids.push(rid);
       }
       let first;
       try { first = 'read ' + await bridge.invoke('plugin:http|fetch_read_body', { rid: rids[0] }) } catch (e) { first = String(e) }
       const kept = [];
       for (const rid of [rids[1], rids[64]]) kept.push(JSON.parse(await bridge.invoke('plugin:http|fetch_read_body', { rid })).url);
       return { first, kept };`,
      [`http://127.0.0.1:${api.port}`],
    )
    expect(result.first).toMatch(/^no reply body for request \d+$/)
    expect(result.kept).toEqual(['/api/echo?n=1', '/api/echo?n=64'])
  })

  test('HTTP: an address outside the scope is refused before any connection', async () => {
    const before = { api: api.connections, apiRequests: api.requests.length, outside: outside.connections }
    const refused = await inPage<unknown[]>(
      program,
      `const [apiPort, outsidePort] = args;
       const urls = ['http://127.0.0.1:' + apiPort + '/download', 'http://127.0.0.1:' + outsidePort + '/x',
                     'https://127.0.0.1:' + outsidePort + '/api/x', 'http://127.0.0.1:' + apiPort + '/api/../download',
                     'http://127.0.0.1:' + outsidePort + '@127.0.0.1:' + apiPort + '/x', 'file:///etc/passwd'];
       const out = [];
       for (const url of urls) {
         try { await native.http.fetch(url); out.push('answered ' + url) } catch (e) { out.push(String(e)) }
       }
       return out;`,
      [api.port, outside.port],
    )
    expect(refused.length).toBe(6)
    for (const text of refused) expect(text).toBe('Command plugin:http|fetch not allowed')
    await new Promise((r) => setTimeout(r, 300))
    expect(outside.connections).toBe(before.outside)
    expect(api.connections).toBe(before.api)
    expect(api.requests.length).toBe(before.apiRequests)
  })

  test('HTTP: header names a browser keeps for itself are refused before any connection', async () => {
    const before = api.connections
    const names = ['Host', 'content-length', 'Transfer-Encoding', 'CONNECTION', 'Keep-Alive', 'Upgrade', 'TE', 'Trailer',
                   'Expect', 'Proxy-Authorization', 'proxy-connection']
    const answers = await inPage<string[]>(
      program,
      `const [base, names] = args;
       const out = [];
       for (const name of names) {
         try { await native.http.fetch(base + '/api/echo', { method: 'POST', body: 'x', headers: { [name]: '5' } }); out.push('sent') }
         catch (e) { out.push(String(e)) }
       }
       return out;`,
      [`http://127.0.0.1:${api.port}`, names],
    )
    expect(answers).toEqual(names.map((name) => `forbidden header ${name}`))
    expect(api.connections).toBe(before)
    // Names that only look alike still go out.
    const echoed = await inPage<unknown>(
      program,
      `const [base] = args;
       const got = await native.http.fetch(base + '/api/echo', { headers: { 'X-Host': 'a', 'Hosted': 'b', 'Authorization': 'Bearer q' } });
       return got.json();`,
      [`http://127.0.0.1:${api.port}`],
    )
    expect(echoed).toMatchObject({ method: 'GET', auth: 'Bearer q' })
    const last = api.requests[api.requests.length - 1]
    expect([last.headers['x-host'], last.headers['hosted'], last.headers.host]).toEqual(['a', 'b', `127.0.0.1:${api.port}`])
  })

  test('HTTP: a reply body over 64 MiB is refused with a clear error, declared or not', async () => {
    const answers = await inPage<string[]>(
      program,
      `const [base] = args;
       const out = [];
       for (const path of ['/api/huge', '/api/huge-declared']) {
         try { const got = await native.http.fetch(base + path); out.push('answered ' + got.status) } catch (e) { out.push(String(e)) }
       }
       return out;`,
      [`http://127.0.0.1:${api.port}`],
    )
    expect(answers).toEqual(['the reply body is larger than 64 MiB', 'the reply body is larger than 64 MiB'])
  })

  test('HTTP: a cancelled request rejects and its connection is dropped', async () => {
    const closedBefore = api.closedEarly
    const result = await inPage<string>(
      program,
      `const [base] = args;
       const controller = new AbortController();
       const pending = native.http.fetch(base + '/api/slow', { signal: controller.signal });
       await new Promise((r) => setTimeout(r, 500));
       controller.abort();
       try { await pending; return 'answered' } catch (e) { return String(e) }`,
      [`http://127.0.0.1:${api.port}`],
    )
    expect(result).toBe('Request cancelled')
    await waitFor(() => api.closedEarly > closedBefore || undefined, 'the cancelled connection to close')
  })

  test('store: load, get, set, delete, save; clearing and listing keys are refused', async () => {
    const result = await inPage<Record<string, unknown>>(
      program,
      `const store = await native.store.Store.load('e2e.json');
       await store.set('name', 'Streamer');
       await store.set('userId', 7);
       await store.set('gone', true);
       const deleted = [await store.delete('gone'), await store.delete('gone')];
       await store.save();
       const refused = [];
       for (const cmd of ['clear', 'keys', 'reset', 'entries']) {
         try { await window.__KELVANE__.invoke('plugin:store|' + cmd, { rid: 1 }); refused.push('ran') }
         catch (e) { refused.push(e) }
       }
       let badName = null;
       try { await native.store.Store.load('../outside.json') } catch (e) { badName = String(e) }
       return { name: await store.get('name'), id: await store.get('userId'), gone: (await store.get('gone')) ?? 'absent',
                deleted, refused, badName };`,
    )
    expect(result.name).toBe('Streamer')
    expect(result.id).toBe(7)
    expect(result.gone).toBe('absent')
    expect(result.deleted).toEqual([true, false])
    expect(result.refused).toEqual(['clear', 'keys', 'reset', 'entries'].map((c) => `Command plugin:store|${c} not allowed`))
    expect(result.badName).toMatch(/bare names/)
    const file = join(home, 'data', 'com.kelvane.app', 'e2e.json')
    expect(JSON.parse(readFileSync(file, 'utf8'))).toEqual({ name: 'Streamer', userId: 7 })
    expect(statSync(file).mode & 0o777).toBe(0o600)
  })

  test('secret: the token is sealed, read back, and a clear value of an earlier version passes', async () => {
    const token = 'session-token-e2e-0123456789'
    const result = await inPage<Record<string, unknown>>(
      program,
      `const [token] = args;
       const sealed = await native.secret.seal(token);
       return { sealed, opened: await native.secret.unseal(sealed), sealedIs: await native.secret.isSealed(sealed),
                clearIs: await native.secret.isSealed(token), clear: await native.secret.unseal(token) };`,
      [token],
    )
    expect(result.sealed).not.toContain(token)
    expect(result.opened).toBe(token)
    expect(result.sealedIs).toBe(true)
    expect(result.clearIs).toBe(false)
    expect(result.clear).toBe(token)
    // Without a Secret Service the key lies in a folder of its own outside the data folder.
    const folder = join(home, 'config', 'com.kelvane.app', 'keys')
    expect(statSync(folder).mode & 0o777).toBe(0o700)
    expect(statSync(join(folder, 'session.key')).mode & 0o777).toBe(0o600)
    expect(existsSync(join(home, 'data', 'com.kelvane.app', 'session.key'))).toBe(false)
    expect(program.output()).not.toContain(token)
  })

  test('paths: the XDG Videos folder, Home, and joining', async () => {
    const result = await inPage<string[]>(
      program,
      `return [await native.path.videoDir(), await native.path.homeDir(), await native.path.join('/a/', 'b', 'c.mp4'),
               await native.path.join('/a', 'b')];`,
    )
    expect(result).toEqual([join(home, 'Films'), home, '/a/b/c.mp4', '/a/b'])
  })

  test('window: geometry, monitor, set size and centre', async () => {
    const before = await inPage<Record<string, unknown>>(
      program,
      `const w = native.window.getCurrentWindow();
       return { label: w.label, scale: await w.scaleFactor(), inner: await w.innerSize(), outer: await w.outerSize(),
                maximized: await w.isMaximized(), monitor: await w.currentMonitor() };`,
    )
    expect(before.label).toBe('main')
    expect(before.scale).toBe(1)
    expect(before.inner).toEqual({ width: 800, height: 600 })
    expect((before.outer as { width: number }).width).toBeGreaterThanOrEqual(800)
    expect(before.maximized).toBe(false)
    const monitor = before.monitor as { scaleFactor: number; size: unknown; position: unknown; workArea: unknown }
    expect(monitor.scaleFactor).toBe(1)
    expect(monitor.size).toEqual({ width: 1280, height: 800 })
    expect(monitor.position).toEqual({ x: 0, y: 0 })
    expect(monitor.workArea).toEqual({ position: { x: 0, y: 0 }, size: { width: 1280, height: 800 } })

    const after = await inPage<Record<string, unknown>>(
      program,
      `const w = native.window.getCurrentWindow();
       await w.setSize(new native.window.LogicalSize(900, 650));
       for (let i = 0; i < 50 && window.innerWidth !== 900; i++) await new Promise((r) => setTimeout(r, 100));
       await w.center();
       let position = await w.outerPosition();
       for (let i = 0; i < 50 && position.x === 0; i++) { await new Promise((r) => setTimeout(r, 100)); position = await w.outerPosition() }
       const result = { inner: [window.innerWidth, window.innerHeight], size: await w.innerSize(), position };
       await w.setSize(new native.window.LogicalSize(800, 600));
       for (let i = 0; i < 50 && window.innerWidth !== 800; i++) await new Promise((r) => setTimeout(r, 100));
       return result;`,
    )
    expect(after.inner).toEqual([900, 650])
    expect(after.size).toEqual({ width: 900, height: 650 })
    expect(after.position).toEqual({ x: (1280 - 900) / 2, y: (800 - 650) / 2 })
    const bad = await inPage<unknown>(
      program,
      `try { await window.__KELVANE__.invoke('plugin:window|set_size', { label: 'nope', value: { Logical: { width: 1, height: 1 } } }) }
       catch (e) { return e }`,
    )
    expect(bad).toBe('window not found: nope')
  })

  test('notifications: permission granted; showing one without a notification service is a clear error', async () => {
    const result = await inPage<unknown[]>(
      program,
      `let shown;
       try { await native.notification.sendNotification({ title: 'Live', body: 'x' }); shown = 'shown' } catch (e) { shown = String(e) }
       return [await native.notification.isPermissionGranted(), await native.notification.requestPermission(), shown];`,
    )
    expect(result).toEqual([true, 'granted', 'no desktop notification service: no session bus'])
  })

  test('opener and shell open hand allowed addresses and paths to the system handler', async () => {
    const result = await inPage<unknown[]>(
      program,
      `const [home] = args;
       const out = [];
       for (const call of [() => native.opener.openUrl('https://example.org/help'),
                           () => native.opener.openUrl('mailto:help@example.org'),
                           () => native.opener.openPath(home + '/Films'),
                           () => native.shell.open('https://example.org/download'),
                           () => native.opener.openUrl('file:///etc/passwd'),
                           () => native.shell.open('/usr/bin/xterm'),
                           () => native.opener.openPath('relative/dir')]) {
         try { await call(); out.push('ok') } catch (e) { out.push(String(e)) }
       }
       return out;`,
      [home],
    )
    expect(result).toEqual([
      'ok',
      'ok',
      'ok',
      'ok',
      'Command plugin:opener|open_url not allowed',
      'Command plugin:shell|open not allowed',
      'not an absolute path: relative/dir',
    ])
    expect(launches()).toEqual([
      'https://example.org/help',
      'mailto:help@example.org',
      `file://${home}/Films`,
      'https://example.org/download',
    ])
  })

  test('outside links go to the system handler and navigation away is refused', async () => {
    const already = launches().length
    await program.execute(`
      for (const [id, href, target] of [['blank', 'https://example.org/blank', '_blank'],
                                        ['plain', 'https://example.org/plain', ''],
                                        ['own', '#/somewhere', '']]) {
        const a = document.createElement('a');
        a.id = id; a.href = href; if (target) a.target = target; a.textContent = id;
        a.style = 'display:block;position:fixed;left:10px;top:' + (10 + 30 * ['blank','plain','own'].indexOf(id)) + 'px;z-index:99999;font-size:20px';
        document.body.appendChild(a);
      }`)
    await program.click('#blank')
    await program.click('#plain')
    await waitFor(() => launches().length >= already + 2 || undefined, 'both links to reach the opener')
    expect(launches().slice(already)).toEqual(['https://example.org/blank', 'https://example.org/plain'])
    expect(pageOf(await program.url())).toBe('kelvane://localhost/index.html')

    // A page script that navigates away is refused, and nothing is launched for it.
    await program.execute(`window.location.href = 'https://example.org/scripted'`)
    await program.execute(`window.location.href = 'file:///etc/passwd'`)
    await new Promise((r) => setTimeout(r, 1000))
    expect(pageOf(await program.url())).toBe('kelvane://localhost/index.html')
    expect(launches().slice(already)).toEqual(['https://example.org/blank', 'https://example.org/plain'])
    expect(await program.execute<boolean>('return !!window.__KELVANE__')).toBe(true)
  })

  test('asset protocol: byte ranges, types and 404, and the video element plays and seeks through it', async () => {
    const video = join(home, 'clip one.mp4')
    execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=30', '-t', '3',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-y', video])
    const size = statSync(video).size
    const picture = join(home, 'frame.png')
    execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=64x48', '-frames:v', '1', '-y', picture])
    const policy = await program.executeAsync<string | null>(`
      const done = arguments[arguments.length - 1];
      fetch('/index.html').then((r) => done(r.headers.get('content-security-policy')));`)
    expect(policy).toMatch(/img-src 'self' data: blob: asset: asset:\/\/localhost http:\/\/127\.0\.0\.1:\d+;/)
    expect(policy).toMatch(/media-src 'self' blob: mediastream: asset: asset:\/\/localhost http:\/\/127\.0\.0\.1:\d+;/)

    // The policy keeps fetch() off the asset scheme (connect-src does not name it); images and media load, from
    // the loopback media origin and from the asset scheme alike.
    const loaded = await inPage<Record<string, unknown>>(
      program,
      `const [path, dir, picture] = args;
       const image = (src) => new Promise((resolve) => {
         const img = new Image();
         img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
         img.onerror = () => resolve('error');
         img.src = src;
       });
       let fetched;
       try { await fetch(native.asset.ASSET_ORIGIN + '/' + encodeURIComponent(path)); fetched = 'fetched' } catch (e) { fetched = String(e) }
       return { url: native.asset.convertFileSrc(path), picture: await image(native.asset.convertFileSrc(picture)),
                scheme: await image(native.asset.ASSET_ORIGIN + '/' + encodeURIComponent(picture)),
                missing: await image(native.asset.convertFileSrc(dir + '/nope.png')),
                folder: await image(native.asset.convertFileSrc(dir)),
                schemeMissing: await image(native.asset.ASSET_ORIGIN + '/' + encodeURIComponent(dir + '/nope.png')),
                fetched };`,
      [video, home, picture],
    )
    const url = loaded.url as string
    expect(url).toMatch(new RegExp(`^http://127\\.0\\.0\\.1:\\d+/[0-9a-f]{48}/${encodeURIComponent(video).replace(/[.%]/g, '\\$&')}$`))
    expect(loaded.picture).toEqual([64, 48])
    expect(loaded.scheme).toEqual([64, 48])
    expect(loaded.missing).toBe('error')
    expect(loaded.folder).toBe('error')
    expect(loaded.schemeMissing).toBe('error')
    expect(loaded.fetched).toBe('TypeError: Load failed')

    // The media origin itself, as any client on the machine would see it: ranges under the secret prefix only.
    const base = url.slice(0, url.lastIndexOf('/'))
    const origin = new URL(url).origin
    const part = await fetch(url, { headers: { Range: 'bytes=100-199' } })
    expect([part.status, part.headers.get('content-range'), part.headers.get('accept-ranges'), part.headers.get('content-type')])
      .toEqual([206, `bytes 100-199/${size}`, 'bytes', 'video/mp4'])
    expect(Buffer.from(await part.arrayBuffer())).toEqual(readFileSync(video).subarray(100, 200))
    const tail = await fetch(url, { headers: { Range: 'bytes=-10' } })
    expect([tail.status, tail.headers.get('content-range'), (await tail.arrayBuffer()).byteLength])
      .toEqual([206, `bytes ${size - 10}-${size - 1}/${size}`, 10])
    const whole = await fetch(url)
    expect([whole.status, (await whole.arrayBuffer()).byteLength]).toEqual([200, size])
    expect((await fetch(url, { headers: { Range: 'bytes=999999999-' } })).status).toBe(416)
    expect((await fetch(`${base}/${encodeURIComponent(home)}`)).status).toBe(404)
    expect((await fetch(`${origin}/${encodeURIComponent(video)}`)).status).toBe(404)
    expect((await fetch(`${origin}/${'0'.repeat(48)}/${encodeURIComponent(video)}`)).status).toBe(404)
    expect((await fetch(url, { method: 'POST' })).status).toBe(404)

    const played = await inPage<Record<string, unknown>>(
      program,
      `const [path] = args;
       const v = document.createElement('video');
       v.muted = true;
       v.src = native.asset.convertFileSrc(path);
       document.body.appendChild(v);
       const once = (name) => new Promise((resolve, reject) => {
         v.addEventListener(name, resolve, { once: true });
         v.addEventListener('error', () => reject(new Error('media error ' + (v.error && v.error.code))), { once: true });
       });
       await once('loadedmetadata');
       const duration = v.duration;
       const seeked = once('seeked');
       v.currentTime = 2;
       await seeked;
       const at = v.currentTime;
       await v.play();
       await new Promise((r) => setTimeout(r, 500));
       const result = { duration, at, width: v.videoWidth, height: v.videoHeight, played: v.played.length,
                        error: v.error ? v.error.code : null };
       v.pause(); v.remove();
       return result;`,
      [video],
    )
    expect(played).not.toHaveProperty('error', expect.any(String))
    expect(played.error).toBeNull()
    expect(played.duration as number).toBeCloseTo(3, 1)
    expect(played.at as number).toBeGreaterThanOrEqual(1.9)
    expect(played.width).toBe(320)
    expect(played.height).toBe(240)
    expect(played.played as number).toBeGreaterThan(0)
    // The element asked for byte ranges and got them: partial answers ending at the file's last byte.
    const ranges = [...program.output().matchAll(/\[asset\] 206 bytes (\d+)-(\d+)\/(\d+)/g)]
    expect(ranges.length).toBeGreaterThan(0)
    for (const [, , last, total] of ranges) {
      expect(Number(total)).toBe(size)
      expect(Number(last)).toBeLessThan(size)
    }
  })

  test('the store keeps its values across a restart of the program', async () => {
    await inPage(program, `const s = await native.store.Store.load('restart.json'); await s.set('kept', { a: [1, 2] }); await s.save(); await s.set('unsaved', 1); return null;`)
    await program.close()
    program = await start()
    const result = await inPage<unknown[]>(
      program,
      `const s = await native.store.Store.load('restart.json'); return [await s.get('kept'), await s.get('unsaved') ?? 'absent'];`,
    )
    expect(result).toEqual([{ a: [1, 2] }, 'absent'])
  })

  test('a store file that is not JSON is set aside and the store starts empty', async () => {
    await program.close()
    const folder = join(home, 'data', 'com.kelvane.app')
    writeFileSync(join(folder, 'broken.json'), '{"name": "Str')
    program = await start()
    const result = await inPage<unknown>(program, `const s = await native.store.Store.load('broken.json'); return await s.get('name') ?? 'empty';`)
    expect(result).toBe('empty')
    expect(program.output()).toMatch(/\[store\] .*broken\.json is not a JSON object; set aside as .*broken\.json\.corrupt-\d+/)
  })

  test('a frame of another origin forced into the page reaches the handler, and every call it makes is refused', async () => {
    // A sandboxed frame has an origin of its own ("null"); the policy lets it in, the navigation rules are told
    // to let it in once (the automation's frame page), and the view's message handler answers every frame.
    // Only the top document's bridge knows the key.
    await program.close()
    program = await start({ KELVANE_TEST_FRAME_PAGE: 'about:srcdoc' })
    const loaded = await program.executeAsync<string | null>(`
      const done = arguments[arguments.length - 1];
      document.getElementById('foreign-frame')?.remove();
      const frame = document.createElement('iframe');
      frame.id = 'foreign-frame';
      frame.setAttribute('sandbox', 'allow-scripts');
      frame.srcdoc = '<!doctype html><title>foreign</title><p>not the application</p>';
      frame.addEventListener('load', () => done(null), { once: true });
      setTimeout(() => done('the frame never loaded'), 15000);
      document.body.appendChild(frame);`)
    expect(loaded).toBeNull()
    await program.switchToFrame('#foreign-frame')
    let seen: { origin: string; handler: boolean; bridge: string; answers?: unknown[] }
    try {
      seen = await program.executeAsync(`
        const done = arguments[arguments.length - 1];
        const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvane;
        const report = { origin: self.origin, handler: !!handler, bridge: typeof window.__KELVANE__ };
        if (!handler) return done(report);
        const post = (message) => handler.postMessage(JSON.stringify(message)).then((r) => JSON.parse(r));
        Promise.all([
          post({ cmd: 'list_recordings', args: { folder: '/' } }),
          post({ cmd: 'plugin:store|load', args: { path: 'auth.json', options: {} }, key: 'guessed' }),
          post({ cmd: 'plugin:app|version', args: {}, key: '' }),
          post({ cmd: 'plugin:opener|open_url', args: { url: 'https://example.org/from-frame' }, key: '0'.repeat(64) }),
        ]).then((answers) => done({ ...report, answers }));`)
    } finally {
      await program.switchToFrame(null)
    }
    expect(seen.origin).toBe('null')
    expect(seen.handler).toBe(true)
    expect(seen.bridge).toBe('undefined')
    expect(seen.answers).toEqual([
      { err: 'Command list_recordings not allowed' },
      { err: 'Command plugin:store|load not allowed' },
      { err: 'Command plugin:app|version not allowed' },
      { err: 'Command plugin:opener|open_url not allowed' },
    ])
    expect(launches()).not.toContain('https://example.org/from-frame')
    // The page's own bridge goes on answering.
    expect(await inPage<string>(program, 'return native.app.getVersion();')).toBe('0.7.6')
    await program.execute("document.getElementById('foreign-frame')?.remove()")
  })

  test('a page of another origin gets the refusal for every command and nothing runs', async () => {
    await program.close()
    const page = join(home, 'foreign.html')
    writeFileSync(page, '<!doctype html><title>foreign</title><p>not the application</p>')
    program = await start({ KELVANE_TEST_START_PAGE: `file://${page}` })
    expect(await program.url()).toBe(`file://${page}`)
    const answers = await program.executeAsync<unknown[]>(`
      const done = arguments[arguments.length - 1];
      const post = (cmd, args) => window.webkit.messageHandlers.kelvane.postMessage(JSON.stringify({ cmd, args }))
        .then((r) => JSON.parse(r));
      Promise.all([
        post('list_recordings', { folder: '/' }),
        post('plugin:store|load', { path: 'auth.json', options: {} }),
        post('plugin:app|version', {}),
        post('plugin:opener|open_url', { url: 'https://example.org/from-foreign' }),
      ]).then(done);`)
    expect(answers).toEqual([
      { err: 'Command list_recordings not allowed' },
      { err: 'Command plugin:store|load not allowed' },
      { err: 'Command plugin:app|version not allowed' },
      { err: 'Command plugin:opener|open_url not allowed' },
    ])
    expect(launches()).not.toContain('https://example.org/from-foreign')
    await program.close()
    program = await start()
  })
})
