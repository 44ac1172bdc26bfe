// The page's HTTP round trip through the shell's extension against a loopback server (p50/p99 over 1,000
// calls), beside the same request made by curl's command line; and a save of a 100-key store file.
// Run through bench/page_http.sh.
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { createServer } from 'node:http'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { AddressInfo } from 'node:net'
import { pageModules } from '../tests/e2e/support/page_modules'
import { programBinary } from '../tests/e2e/support/program_binary'
import { startProgram } from '../tests/e2e/support/webdriver'
import { startXvfb } from '../tests/e2e/support/xvfb'
import { removeScratch } from '../tests/e2e/support/scratch'

const calls = Number(process.env.CALLS ?? 1000)
// Asynchronous, so that the loopback server in this process answers while curl waits for it.
const run = promisify(execFile)

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))]
}

function line(name: string, values: number[]) {
  console.log(`${name.padEnd(34)} p50 ${percentile(values, 50).toFixed(3)} ms   p99 ${percentile(values, 99).toFixed(3)} ms   (n=${values.length})`)
}

async function main() {
  const server = createServer((_req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' })
    res.end('{"ok":true,"user":{"id":7,"name":"Streamer"}}')
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/api/user`
  const home = mkdtempSync(join(tmpdir(), 'kelvane-bench-'))
  const xvfb = await startXvfb()
  const program = await startProgram({
    binary: programBinary(),
    display: xvfb.display,
    env: { HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache') },
  })
  try {
    await program.execute(await pageModules())
    const page = await program.executeAsync<number[]>(
      `const [url, calls] = arguments; const done = arguments[arguments.length - 1];
       (async () => {
         const times = [];
         for (let i = 0; i < 20; i++) await (await window.__native.http.fetch(url)).text();
         for (let i = 0; i < calls; i++) {
           const t = performance.now();
           const r = await window.__native.http.fetch(url, { headers: { Accept: 'application/json' } });
           await r.json();
           times.push(performance.now() - t);
         }
         return times;
       })().then(done, (e) => done([String(e)]));`,
      [url, calls],
    )
    line('page fetch through the extension', page)

    const curl: number[] = []
    for (let i = 0; i < calls; i++) {
      const t = performance.now()
      await run('curl', ['-s', '-H', 'Accept: application/json', url])
      curl.push(performance.now() - t)
    }
    line('curl command line', curl)

    const store = await program.executeAsync<number[]>(
      `const done = arguments[arguments.length - 1];
       (async () => {
         const s = await window.__native.store.Store.load('bench.json');
         for (let i = 0; i < 100; i++) await s.set('key' + i, { value: 'x'.repeat(40), n: i });
         const times = [];
         for (let i = 0; i < 100; i++) { const t = performance.now(); await s.save(); times.push(performance.now() - t) }
         return times;
       })().then(done, (e) => done([String(e)]));`,
    )
    line('store save, 100 keys (with fsync)', store)
  } finally {
    await program.close()
    await xvfb.stop()
    server.close()
    removeScratch(home)
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
