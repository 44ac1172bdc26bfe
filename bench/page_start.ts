// Time from the program's start to the sign-in screen painted, and to "/start" with a stored session, cold
// (a fresh home: no caches, no registry) and warm (the same home again), in the real window under Xvfb.
//
//   bench/page_start.sh [runs]
//
// The start is the program process's start time (from /proc); the end is the page's second animation frame
// after the screen is there, read as wall-clock time in the page.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { startService } from '../tests/fake-service/service.js'
import { startProgram } from '../tests/e2e/support/webdriver'
import { startXvfb } from '../tests/e2e/support/xvfb'
import { removeScratch } from '../tests/e2e/support/scratch'
import { testServicesEnv } from '../tests/e2e/support/program_env'

const binary = resolve(process.argv[2] ?? 'build/kelvane')
const runs = Number(process.argv[3] ?? 5)

const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim())
const bootTime = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))![1])

// Wall-clock start of the newest process named kelvane, in ms since the epoch (10 ms resolution).
function programStartMs(): number {
  const pid = execFileSync('pgrep', ['-n', '-x', 'kelvane']).toString().trim()
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  return (bootTime + Number(fields[19]) / clockTicks) * 1000
}

// Sign-in: its form and its logo are there. Start: the route is "/start" and "Loading…" has gone.
const SIGN_IN = "document.querySelector('.login img')?.complete && document.querySelector('.login form')"
const START = "location.hash === '#/start' && !document.querySelector('.app-loading')"

const painted = (condition: string) => `
  const done = arguments[arguments.length - 1];
  const ready = () => ${condition};
  let tries = 0;
  (function poll() {
    if (ready()) requestAnimationFrame(() => requestAnimationFrame(() => done(Date.now())));
    else if (++tries < 2000) setTimeout(poll, 5);
    else done(null);
  })();`

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]
}

async function main() {
  const xvfb = await startXvfb()
  const service = await startService()
  const figures: Record<string, number[]> = { 'sign-in cold': [], 'sign-in warm': [], '/start cold': [], '/start warm': [] }
  try {
    for (let run = 0; run < runs; run++) {
      const home = mkdtempSync(join(tmpdir(), 'kelvane-bench-'))
      const env = testServicesEnv(home, service)
      for (const phase of ['cold', 'warm']) {
        const program = await startProgram({ binary, display: xvfb.display, env })
        const end = await program.executeAsync<number>(painted(SIGN_IN))
        figures[`sign-in ${phase}`].push(end - programStartMs())
        if (phase === 'warm') {
          await program.type('input[type=email]', 'streamer@kelvane.test')
          await program.type('input[type=password]', 'correct horse')
          await program.click('button[type=submit]')
          await program.executeAsync(`const done = arguments[arguments.length - 1];
            (function poll(n) { location.hash === '#/start' || n > 400 ? done(null) : setTimeout(() => poll(n + 1), 10) })(0);`)
        }
        await program.close()
      }
      // The session is stored now; a fresh cache makes the next start cold again.
      removeScratch(join(home, 'cache'))
      for (const phase of ['cold', 'warm']) {
        const program = await startProgram({ binary, display: xvfb.display, env })
        const end = await program.executeAsync<number>(painted(START))
        figures[`/start ${phase}`].push(end - programStartMs())
        await program.close()
      }
      removeScratch(home)
    }
  } finally {
    await service.stop()
    await xvfb.stop()
  }
  console.log(`runs: ${runs} (ms from the program's start to the screen painted)`)
  for (const [name, values] of Object.entries(figures)) {
    console.log(`${name.padEnd(14)} median ${median(values).toFixed(0)}  min ${Math.min(...values).toFixed(0)}  max ${Math.max(...values).toFixed(0)}`)
  }
}

await main()
