// A private PulseAudio server for one test file, reachable only through its own socket, with a null sink
// (the system sound) and a microphone that speaks a 440 Hz tone.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { stopChild } from './xvfb'
import { removeScratch } from './scratch'

export interface PulseServer {
  // What a client needs in its environment to use this server.
  env: Record<string, string>
  pactl(...args: string[]): string
  stop(): Promise<void>
}

export async function startPulse(): Promise<PulseServer> {
  const dir = mkdtempSync(join(tmpdir(), 'kelvane-e2e-pulse-'))
  const socket = join(dir, 'native')
  const child: ChildProcess = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes', '--use-pid-file=no', '--log-target=stderr',
      `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`],
    { env: { ...process.env, PULSE_RUNTIME_PATH: dir, PULSE_STATE_PATH: dir, HOME: dir }, stdio: 'ignore' },
  )
  const env = { PULSE_SERVER: `unix:${socket}`, PULSE_RUNTIME_PATH: dir }
  const pactl = (...args: string[]) =>
    execFileSync('pactl', [`--server=unix:${socket}`, ...args], { encoding: 'utf8', timeout: 10_000 })
  for (let attempt = 0; ; attempt++) {
    if (existsSync(socket)) {
      try {
        pactl('info')
        break
      } catch {
        // Not answering yet.
      }
    }
    if (attempt >= 100) {
      await stopChild(child)
      throw new Error('pulseaudio did not start within 5 s')
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  pactl('load-module', 'module-null-sink', 'sink_name=speakers')
  // The server's own sine source hands out its sound in blocks of seconds, which a live mix follows only now
  // and then (the tone heard in one run and not the next). A tone played into a sink of its own and read back
  // through a plain source comes as finely as the reader asks, as a real microphone does.
  pactl('load-module', 'module-null-sink', 'sink_name=mic_feed')
  pactl('load-module', 'module-sine', 'sink=mic_feed', 'frequency=440')
  pactl('load-module', 'module-remap-source', 'master=mic_feed.monitor', 'source_name=microphone')
  pactl('set-default-sink', 'speakers')
  pactl('set-default-source', 'microphone')
  return {
    env,
    pactl,
    stop: async () => {
      await stopChild(child)
      removeScratch(dir)
    },
  }
}
