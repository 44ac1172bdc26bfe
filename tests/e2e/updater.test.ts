// A real installed program updates itself: `cmake --install` lays out 0.7.6 in a temporary prefix, the fake
// service offers 0.7.7 (the same program built to say so, packed and signed by the update-archive script with
// a key the test makes), the page checks, downloads with progress and installs, and the program restarts into
// the new version in the same place.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { execFileSync } from 'node:child_process'
import { cpSync, existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
// @ts-expect-error the fake service is plain JavaScript
import { startService } from '../fake-service/service.js'
import { startProgram, type ProgramSession } from './support/webdriver'
import { startXvfb, type Xvfb } from './support/xvfb'
import { removeScratch } from './support/scratch'
import { testServicesEnv } from './support/program_env'
import { pidsRunning } from './support/waiting'

const source = resolve(__dirname, '../..')
const build = process.env.KELVANE_BUILD_DIR ?? join(source, 'build')

async function until<T>(what: string, probe: () => T | undefined | false, seconds = 60): Promise<T> {
  for (let attempt = 0; attempt < seconds * 10; attempt++) {
    const value = probe()
    if (value) return value
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`timed out waiting for ${what}`)
}

describe('updating the installed program', () => {
  let xvfb: Xvfb
  let program: ProgramSession | undefined
  let service: any
  let work: string
  let installedExe: string
  let restartedPid: number | undefined

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'kelvane-update-e2e-'))
    const prefix = join(work, 'prefix')
    execFileSync('cmake', ['--install', build, '--prefix', prefix], { stdio: 'pipe' })
    installedExe = join(prefix, 'lib', 'kelvane', 'kelvane')

    execFileSync('minisign', ['-G', '-W', '-f', '-p', join(work, 'key.pub'), '-s', join(work, 'key.sec')], { stdio: 'pipe' })
    const stage = join(work, 'stage', 'kelvane')
    cpSync(join(prefix, 'lib', 'kelvane'), stage, { recursive: true })
    cpSync(join(build, 'next-version', 'kelvane'), join(stage, 'kelvane'))
    const archive = join(work, 'kelvane-0.7.7-linux-x86_64.tar.gz')
    execFileSync('cmake', [`-DPROGRAM_FOLDER=${stage}`, `-DOUTPUT=${archive}`, '-DVERSION=0.7.7',
      `-DKEY=${join(work, 'key.sec')}`, '-P', join(source, 'cmake', 'UpdateArchive.cmake')], { stdio: 'pipe' })

    service = await startService({ mediaServer: false, areas: ['updater'] })
    service.updater.publish({ version: '0.7.7', notes: 'New things', archive, signature: readFileSync(`${archive}.minisig`, 'utf8') })

    xvfb = await startXvfb()
    const home = join(work, 'home')
    program = await startProgram({
      binary: installedExe,
      display: xvfb.display,
      env: testServicesEnv(home, service, {
        KELVANE_UPDATER_ENDPOINT: service.updater.manifestUrl,
        KELVANE_UPDATER_PUBKEY: readFileSync(join(work, 'key.pub')).toString('base64'),
      }),
    })
  })

  afterAll(async () => {
    await program?.close()
    // The restarted program is no longer the driver's to end; it is ended here by its id, if it still runs it.
    if (restartedPid !== undefined && pidsRunning(installedExe).includes(restartedPid)) {
      try {
        process.kill(restartedPid, 'SIGTERM')
      } catch {
        // already ended
      }
    }
    await xvfb?.stop()
    await service?.stop()
    if (work) removeScratch(work)
  })

  test('checks, downloads with progress, installs and restarts at 0.7.7', async () => {
    const [pid] = await until('the installed program to run', () => {
      const pids = pidsRunning(installedExe)
      return pids.length === 1 && pids
    })
    expect(await program!.execute<string>("return document.getElementById('app') ? 'page' : 'none'")).toBe('page')

    const attempt = () => program!.executeAsync<{ update: any; events: any[]; installed: unknown }>(`
      const done = arguments[arguments.length - 1];
      const k = window.__KELVANE__;
      const events = [];
      (async () => {
        const update = await k.invoke('plugin:updater|check', {});
        const channel = 'updater-progress-' + Math.random();
        const id = k.listen(channel, (e) => events.push(e.payload));
        let installed;
        try {
          installed = await k.invoke('plugin:updater|download_and_install', { rid: update.rid, channel });
        } catch (error) {
          installed = 'rejected: ' + error;
        }
        k.unlisten(id);
        return { update, events, installed };
      })().then(done, (error) => done({ update: 'rejected: ' + error, events, installed: null }));`)

    // A download cut short is refused and the running program stays where it is.
    service.setMode('updater-download', 'cut')
    const cut = await attempt()
    expect(cut.installed).toMatch(/^rejected: the update's download was cut off: \d+ of \d+ bytes arrived$/)
    expect(cut.events.map((e) => e.event)).not.toContain('Finished')
    expect(readlinkSync(`/proc/${pid}/exe`)).toBe(installedExe)
    expect(readdirSync(join(work, 'prefix', 'lib')).filter((name) => name.startsWith('.'))).toEqual([])

    // Served without a length this time: no contentLength, progress still adds up to the archive.
    service.setMode('updater-download', 'no-length')
    const outcome = await attempt()
    expect(outcome.update).toMatchObject({ version: '0.7.7', currentVersion: '0.7.6', body: 'New things' })
    expect(outcome.installed).toBeNull()
    const size = readFileSync(service.state.updater.files.values().next().value).length
    expect(outcome.events[0]).toEqual({ event: 'Started', data: {} })
    expect(outcome.events[outcome.events.length - 1]).toEqual({ event: 'Finished' })
    const progress = outcome.events.slice(1, -1)
    expect(progress.every((e) => e.event === 'Progress')).toBe(true)
    expect(progress.reduce((sum, e) => sum + e.data.chunkLength, 0)).toBe(size)
    // The new program is in place before the restart; the running one was moved aside.
    expect(readFileSync(installedExe).equals(readFileSync(join(build, 'next-version', 'kelvane')))).toBe(true)
    expect(readlinkSync(`/proc/${pid}/exe`)).not.toBe(installedExe)

    // The window goes away with the restart, so the driver may see its session end before it answers.
    await program!.execute("window.__KELVANE__.invoke('plugin:process|restart', {}); return null").catch(() => null)
    // The same process runs the program at the installed path again, now 0.7.7, and the old folder is gone.
    await until('the restarted program', () => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === installedExe
      } catch {
        return false
      }
    })
    restartedPid = pid
    await until('the restarted program to say its version', () => program!.output().includes('[updater] Kelvane 0.7.7'))
    const beside = readdirSync(join(work, 'prefix', 'lib')).filter((name) => name.startsWith('.'))
    expect(beside).toEqual([])
    expect(existsSync(join(work, 'prefix', 'bin', 'kelvane'))).toBe(true)
  })
})
