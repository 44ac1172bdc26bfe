import { test } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startProgram } from './support/webdriver'
import { startXvfb } from './support/xvfb'
test('dbg', async () => {
  const xvfb = await startXvfb()
  const home = mkdtempSync(join(tmpdir(), 'dbg-'))
  const video = join(home, 'a.mp4')
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=30', '-t', '1', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-y', video])
  const webm = join(home, 'a.webm')
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=30', '-t', '1', '-c:v', 'libvpx', '-y', webm])
  const p = await startProgram({ binary: '/work/wt/shell/build/kelvane', display: xvfb.display, env: { HOME: home } })
  for (const [src, kind] of [[readFileSync(video).toString('base64'), 'blob'], [video, 'asset'], [webm, 'asset']]) {
  const r = await p.executeAsync(`const done = arguments[arguments.length - 1]; const [src, kind] = arguments;
    let url;
    if (kind === 'blob') { const bin = atob(src); const a = new Uint8Array(bin.length); for (let i=0;i<bin.length;i++) a[i]=bin.charCodeAt(i); url = URL.createObjectURL(new Blob([a], {type:'video/mp4'})) }
    else url = 'asset://localhost/' + encodeURIComponent(src);
    const v = document.createElement('video'); v.muted = true; v.src = url; document.body.appendChild(v);
    v.onerror = () => done(['err', kind, v.error.code]);
    v.onloadedmetadata = () => done(['ok', kind, v.duration]);
    setTimeout(() => done('timeout'), 8000);`, [src, kind])
  console.log(JSON.stringify(r))
  }
  console.log(p.output().slice(-1500))
  await p.close(); await xvfb.stop()
})
