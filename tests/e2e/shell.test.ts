// The real program's window: the embedded page loads under its policy, and page calls reach the native
// commands and come back as answers or plain-text rejections.
import { afterAll, beforeAll, describe, expect, test, vi } from 'vitest'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { programBinary } from './support/program_binary'
import { startProgram, type ProgramSession } from './support/webdriver'
import { startXvfb, type Xvfb } from './support/xvfb'
import { removeScratch } from './support/scratch'

// The page without its route: the page's router keeps its route in the fragment ("#/login").
const pageOf = (url: string) => url.split('#')[0]

const binary = programBinary()

describe('the program window', () => {
  let xvfb: Xvfb
  let program: ProgramSession
  let home: string

  beforeAll(async () => {
    xvfb = await startXvfb()
    home = mkdtempSync(join(tmpdir(), 'kelvane-e2e-'))
    program = await startProgram({
      binary,
      display: xvfb.display,
      env: { HOME: home, XDG_CACHE_HOME: join(home, 'cache'), XDG_DATA_HOME: join(home, 'data') },
    })
  })

  afterAll(async () => {
    await program?.close()
    await xvfb?.stop()
    removeScratch(home)
  })

  test('opens the embedded page at 800 x 600 titled Tarnwick', async () => {
    expect(pageOf(await program.url())).toBe('kelvane://localhost/index.html')
    expect(await program.title()).toBe('Tarnwick')
    const size = await program.execute<{ w: number; h: number }>('return { w: window.innerWidth, h: window.innerHeight }')
    expect(size).toEqual({ w: 800, h: 600 })
    // The module script ran: the page's application is mounted.
    const mounted = await program.execute<number>("return document.getElementById('app').childElementCount")
    expect(mounted).toBeGreaterThan(0)
  })

  test('page calls answer with values, argument texts and the unknown-command text', async () => {
    const results = await program.executeAsync<{ status: string; value?: unknown; reason?: unknown }[]>(`
      const done = arguments[arguments.length - 1];
      Promise.allSettled([
        window.__KELVANE__.invoke('set_mic_muted', {}),
        window.__KELVANE__.invoke('start_streams', {}),
        window.__KELVANE__.invoke('Start_stream', {}),
        window.__KELVANE__.invoke('set_stream_quality', { quality: [1280, 720, 30] }),
      ]).then(done);`)
    expect(results).toEqual([
      {
        status: 'rejected',
        reason: 'invalid args `muted` for command `set_mic_muted`: command set_mic_muted missing required key muted',
      },
      { status: 'rejected', reason: 'Command start_streams not found' },
      { status: 'rejected', reason: 'Command Start_stream not found' },
      {
        status: 'rejected',
        reason:
          'invalid args `quality` for command `set_stream_quality`: invalid length 3, expected struct StreamQuality with 4 elements',
      },
    ])
  })

  test('malformed bridge messages are refused and the program goes on', async () => {
    const results = await program.executeAsync<{ status: string; reason?: unknown }[]>(`
      const done = arguments[arguments.length - 1];
      const post = (m) => window.webkit.messageHandlers.kelvane.postMessage(m).then((r) => JSON.parse(r));
      Promise.allSettled([
        post('not json'),
        post(JSON.stringify({ args: {} })),
        post(42),
        // Well formed, but without the bridge's key: only the page's own bridge script carries it.
        post(JSON.stringify({ cmd: 'set_mic_muted', args: { muted: '['.repeat(10) } })),
        post('['.repeat(100000)),
        post(JSON.stringify({ cmd: 'discord_clear', args: { pad: 'x'.repeat(70 * 1024 * 1024) } })),
      ]).then((r) => done(r.map((x) => x.value ?? { err: String(x.reason) })));`)
    expect(results.map((r) => JSON.stringify(r))).toEqual([
      JSON.stringify({ err: 'invalid bridge message: not JSON' }),
      JSON.stringify({ err: 'invalid bridge message: no command name' }),
      JSON.stringify({ err: 'invalid bridge message: expected a JSON text' }),
      JSON.stringify({ err: 'Command set_mic_muted not allowed' }),
      JSON.stringify({ err: 'invalid bridge message: nested too deeply' }),
      JSON.stringify({ err: 'invalid bridge message: too large' }),
    ])
    const after = await program.executeAsync<unknown>(`
      const done = arguments[arguments.length - 1];
      window.__KELVANE__.invoke('nope').catch((e) => done(e));`)
    expect(after).toBe('Command nope not found')
  })

  test('the page is served with its content-security policy and inline scripts do not run', async () => {
    const header = await program.executeAsync<string | null>(`
      const done = arguments[arguments.length - 1];
      fetch('/index.html').then((r) => done(r.headers.get('content-security-policy')));`)
    expect(header).toMatch(
      /^connect-src 'self' wss: https: http:; default-src 'self'; img-src 'self' data: blob: asset: asset:\/\/localhost http:\/\/127\.0\.0\.1:\d+; media-src 'self' blob: mediastream: asset: asset:\/\/localhost http:\/\/127\.0\.0\.1:\d+; script-src 'self' 'wasm-unsafe-eval' 'sha256-[A-Za-z0-9+/]{43}='$/,
    )
    const notFound = await program.executeAsync<number>(`
      const done = arguments[arguments.length - 1];
      fetch('/assets/nope.js').then((r) => done(r.status));`)
    expect(notFound).toBe(404)
    const inline = await program.executeAsync<string>(`
      const done = arguments[arguments.length - 1];
      window.__inlineRan = 'no';
      document.addEventListener('securitypolicyviolation', () => done('blocked:' + window.__inlineRan), { once: true });
      const s = document.createElement('script');
      s.textContent = "window.__inlineRan = 'yes'";
      document.body.appendChild(s);
      setTimeout(() => done('timeout:' + window.__inlineRan), 3000);`)
    expect(inline).toBe('blocked:no')
  })

  test('native events reach the page: a clip export reports its progress', async () => {
    const source = join(home, 'source.mp4')
    execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30', '-t', '3',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-y', source])
    const output = join(home, 'clips', 'clip.mp4')
    const events = await program.executeAsync<{ answer: unknown; progress: { clipId: string; percent: number }[] }>(`
      const done = arguments[arguments.length - 1];
      const progress = [];
      const id = window.__KELVANE__.listen('clip-export-progress', (e) => progress.push(e.payload));
      window.__KELVANE__
        .invoke('export_clip', { clipId: 'clip-7', input: arguments[0], output: arguments[1], startSecs: 0.5,
                                 endSecs: 2.5, cropOffset: 0.5, watermark: false })
        .then((answer) => ({ answer }), (error) => ({ answer: 'rejected: ' + error }))
        .then((r) => setTimeout(() => { window.__KELVANE__.unlisten(id); done({ answer: r.answer, progress }); }, 200));`,
      [source, output])
    expect(events.answer).toBeNull()
    expect(existsSync(output)).toBe(true)
    const percents = events.progress.map((p) => p.percent)
    expect(events.progress.every((p) => p.clipId === 'clip-7')).toBe(true)
    expect(percents[0]).toBe(0)
    expect(percents[percents.length - 1]).toBe(1)
    for (let i = 1; i < percents.length; i++) expect(percents[i]).toBeGreaterThanOrEqual(percents[i - 1])
  })

  // The session's own click: one the page never saw is made again once it has waited for it; one it saw, one on
  // a disabled control and one that takes its element off the page are made once and said nowhere.
  test('a click the page never saw is made again, and no other click is', async () => {
    await program.execute(`
      const made = (id, left) => {
        const b = document.createElement('button');
        b.id = id;
        b.textContent = id;
        b.dataset.clicks = '0';
        b.style.cssText = 'position: fixed; top: 10px; z-index: 99999; left: ' + left + 'px';
        b.addEventListener('click', () => { b.dataset.clicks = String(Number(b.dataset.clicks) + 1) });
        document.body.append(b);
        return b;
      };
      made('seen', 10);
      made('disabled', 110).disabled = true;
      made('leaving', 210).addEventListener('click', (e) => e.currentTarget.remove());
      made('lost', 310);
      // The first click on "lost" is stopped on its way down, as if the page had never received it.
      let first = true;
      window.addEventListener('click', (e) => {
        if (first && e.target.id === 'lost') { first = false; e.stopPropagation(); }
      }, true);`)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    try {
      for (const id of ['seen', 'disabled', 'leaving', 'lost']) await program.click(`#${id}`)
      const clicks = await program.execute<Record<string, string | null>>(
        "return Object.fromEntries(['seen', 'disabled', 'leaving', 'lost'].map((id) => [id, document.getElementById(id)?.dataset.clicks ?? null]))",
      )
      expect(clicks).toEqual({ seen: '1', disabled: '0', leaving: null, lost: '1' })
      expect(warn.mock.calls.map(([line]) => String(line))).toEqual([
        expect.stringMatching(/^\[webdriver\] click 1 on #lost not seen by the page in 8 s \(at its centre: <button id="lost".*; clicking again$/),
      ])
    } finally {
      warn.mockRestore()
      await program.execute("for (const id of ['seen', 'disabled', 'lost']) document.getElementById(id).remove()")
    }
  })
})
