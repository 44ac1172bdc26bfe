// Clip export through the page against the same export through build/kelvane-invoke: a 30 s clip of a
// 1080p60 recording, exported by the program window's page (the bridge call and its progress events to a
// page listener, as Clip Studio makes them) and by the command runner without a window. Prints wall times,
// the number of progress events and the ratio.
//
//   cd ui && npx vite-node ../bench/clip_export_page.ts [runs]
import { execFileSync, spawnSync } from 'node:child_process'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { startProgram } from '../tests/e2e/support/webdriver'
import { startXvfb } from '../tests/e2e/support/xvfb'
import { removeScratch } from '../tests/e2e/support/scratch'

const runs = Number(process.argv[2] ?? 3)
const build = resolve(__dirname, '../build')
const work = mkdtempSync(join(tmpdir(), 'kelvane-bench-page-export-'))
const source = join(work, 'recording.mp4')

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]
}

function args(output: string) {
  return { clipId: 'bench', input: source, output, startSecs: 5, endSecs: 35, cropOffset: 0.5, watermark: false }
}

async function main(): Promise<void> {
  console.log('making a 40 s 1080p60 recording (H.264, AAC, fragmented MP4)...')
  execFileSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=60', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000', '-t', '40',
    '-c:v', 'libx264', '-preset', 'superfast', '-b:v', '8000k', '-g', '120', '-bf', '0', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-movflags', 'frag_keyframe+empty_moov', source,
  ])

  const invokeTimes: number[] = []
  for (let run = 0; run < runs; run++) {
    const line = JSON.stringify({ id: 1, cmd: 'export_clip', args: args(join(work, `invoke-${run}.mp4`)) })
    const started = performance.now()
    const result = spawnSync(join(build, 'kelvane-invoke'), ['--fd', '1'], { input: `${line}\n`, env: { ...process.env, XDG_CACHE_HOME: join(work, 'cache') } })
    invokeTimes.push((performance.now() - started) / 1000)
    if (!result.stdout.toString().includes('"id":1,"ok":null')) throw new Error(`kelvane-invoke: ${result.stdout}${result.stderr}`)
  }

  const xvfb = await startXvfb()
  const program = await startProgram({
    binary: join(build, 'kelvane'),
    display: xvfb.display,
    env: { HOME: work, XDG_CACHE_HOME: join(work, 'cache'), XDG_DATA_HOME: join(work, 'data') },
  })
  const pageTimes: number[] = []
  let events = 0
  try {
    for (let run = 0; run < runs; run++) {
      // Started in the page and polled, so the page's script time limit does not cut a long export short.
      await program.execute(
        `window.__bench = null;
         let events = 0;
         const id = window.__KELVANE__.listen('clip-export-progress', (e) => { if (e.payload.clipId === 'bench') events++ });
         const started = performance.now();
         window.__KELVANE__.invoke('export_clip', arguments[0])
           .then(() => (window.__bench = { ms: performance.now() - started, events }), (error) => (window.__bench = { ms: 0, events, error: String(error) }))
           .finally(() => window.__KELVANE__.unlisten(id));`,
        [args(join(work, `page-${run}.mp4`))],
      )
      let result: { ms: number; events: number; error?: string } | null = null
      for (let poll = 0; poll < 6000 && !result; poll++) {
        await new Promise((r) => setTimeout(r, 100))
        result = await program.execute('return window.__bench')
      }
      if (!result) throw new Error('the export through the page did not end within 10 minutes')
      if (result.error) throw new Error(result.error)
      pageTimes.push(result.ms / 1000)
      events = result.events
    }
  } finally {
    await program.close()
    await xvfb.stop()
  }

  const invoke = median(invokeTimes)
  const page = median(pageTimes)
  console.log(`30 s clip of a 1080p60 recording to 1080 x 1920, ${runs} runs each (median):`)
  console.log(`kelvane-invoke: ${invoke.toFixed(2)} s (runs ${invokeTimes.map((t) => t.toFixed(2)).join(', ')}; includes process start)`)
  console.log(`page:           ${page.toFixed(2)} s (runs ${pageTimes.map((t) => t.toFixed(2)).join(', ')}; ${events} progress events to the page)`)
  console.log(`ratio page / kelvane-invoke: ${(page / invoke).toFixed(3)}`)
}

main()
  .catch((error) => {
    console.error(error)
    process.exitCode = 1
  })
  .finally(() => removeScratch(work))
