// Helpers of the fake service's own tests: child processes with bounded waits, decoding checks by ffprobe
// and ffmpeg.

import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import { promisify } from 'node:util'
import * as flatbuffers from 'flatbuffers'
import { WebSocket } from 'ws'
import { decodeFrame, encodeFrame, FrameType } from '../frames.js'
import { CreateProducerPlainTransportRequestT, CreateProducerPlainTransportResponse, Method } from '../generated/tables.js'

const run = promisify(execFile)

/** Polls `read` every 20 ms until it gives something other than undefined/null/false, at most `ms`. */
export async function until(read, ms, what) {
  const deadline = Date.now() + ms
  for (;;) {
    const value = await read()
    if (value !== undefined && value !== null && value !== false) return value
    if (Date.now() > deadline) throw new Error(`${what}: nothing within ${ms} ms`)
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
}

/** Runs a program to its end within `ms`; rejects with its standard error when it fails. */
export function runToEnd(program, args, { ms = 60_000, env } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], env: env ?? process.env })
    let out = ''
    let err = ''
    child.stdout.on('data', (chunk) => (out += chunk))
    child.stderr.on('data', (chunk) => (err += chunk))
    const timer = setTimeout(() => child.kill('SIGKILL'), ms)
    child.on('exit', (code, signal) => {
      clearTimeout(timer)
      if (code === 0) resolve({ out, err })
      else reject(new Error(`${program} ended with ${code ?? signal}: ${err}`))
    })
  })
}

/** Width, height and decoded frame count of an Annex-B H.264 file, and whether ffmpeg decodes it cleanly. */
export async function probeH264(path) {
  const { stdout } = await run('ffprobe', ['-v', 'error', '-f', 'h264', '-count_frames', '-select_streams', 'v:0',
    '-show_entries', 'stream=codec_name,width,height,nb_read_frames', '-of', 'json', path])
  const stream = JSON.parse(stdout).streams[0]
  const decode = await run('ffmpeg', ['-v', 'error', '-f', 'h264', '-i', path, '-f', 'null', '-'])
  return { codec: stream.codec_name, width: stream.width, height: stream.height, frames: Number(stream.nb_read_frames), errors: decode.stderr.trim() }
}

/** Sample rate, channels and decoded duration of an Ogg Opus file, and whether ffmpeg decodes it cleanly. */
export async function probeOpus(path) {
  const { stdout } = await run('ffprobe', ['-v', 'error', '-count_packets', '-show_entries',
    'stream=codec_name,sample_rate,channels,nb_read_packets:format=duration', '-of', 'json', path])
  const parsed = JSON.parse(stdout)
  const stream = parsed.streams[0]
  const decode = await run('ffmpeg', ['-v', 'error', '-i', path, '-f', 'null', '-'])
  return {
    codec: stream.codec_name,
    sampleRate: Number(stream.sample_rate),
    channels: stream.channels,
    packets: Number(stream.nb_read_packets),
    duration: Number(parsed.format.duration),
    errors: decode.stderr.trim(),
  }
}

/** A private X server; resolves with its display name and a stop function. */
export function startXvfb(width = 1280, height = 720) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] })
  return new Promise((resolve, reject) => {
    let text = ''
    const timer = setTimeout(() => reject(new Error('Xvfb did not start within 10 s')), 10_000)
    child.stdio[3].on('data', (chunk) => {
      text += chunk
      if (text.includes('\n')) {
        clearTimeout(timer)
        resolve({ display: `:${text.trim()}`, stop: () => stopChild(child) })
      }
    })
    child.once('exit', () => reject(new Error('Xvfb exited')))
  })
}

/** A private PulseAudio server with a null sink as its default output; resolves with the client environment. */
export async function startPulse(dir) {
  const socket = `${dir}/native`
  const env = { ...process.env, PULSE_RUNTIME_PATH: dir, PULSE_STATE_PATH: dir, HOME: dir }
  const child = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes', '--use-pid-file=no',
    '--log-target=stderr', `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    '--load=module-null-sink sink_name=speakers', '--load=module-null-sink sink_name=microphone'], { stdio: 'ignore', env })
  const client = { PULSE_SERVER: `unix:${socket}`, PULSE_RUNTIME_PATH: dir }
  await until(async () => {
    try {
      await run('pactl', [`--server=unix:${socket}`, 'set-default-sink', 'speakers'], { env: { ...process.env, ...client } })
      return true
    } catch {
      return child.exitCode === null ? false : Promise.reject(new Error('pulseaudio exited'))
    }
  }, 10_000, 'pulseaudio')
  return { env: client, stop: () => stopChild(child) }
}

export function stopChild(child, graceMs = 3000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), graceMs)
    child.once('exit', () => {
      clearTimeout(timer)
      resolve()
    })
    child.kill('SIGTERM')
  })
}

/** The program's page commands without its window: JSON lines in, answers read from fd 3. */
export function startInvoke(binary, env) {
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'pipe', 'pipe'], env })
  const answers = new Map()
  const waiting = new Map()
  let buffer = ''
  let output = ''
  child.stdout.on('data', (chunk) => (output += chunk))
  child.stderr.on('data', (chunk) => (output += chunk))
  child.stdio[3].on('data', (chunk) => {
    buffer += chunk
    for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
      const line = JSON.parse(buffer.slice(0, end))
      buffer = buffer.slice(end + 1)
      if (line.id === undefined) continue
      answers.set(line.id, line)
      waiting.get(line.id)?.(line)
    }
  })
  let nextId = 0
  return {
    child,
    output: () => output,
    /** Resolves with the answer line {id, ok} or {id, err}. */
    call(cmd, args = {}, ms = 60_000) {
      const id = ++nextId
      child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n')
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${cmd}: no answer within ${ms} ms; output: ${output}`)), ms)
        waiting.set(id, (line) => (clearTimeout(timer), resolve(line)))
        if (answers.has(id)) waiting.get(id)(answers.get(id))
      })
    },
    end() {
      child.stdin.end()
      return new Promise((resolve) => {
        if (child.exitCode !== null) return resolve()
        const timer = setTimeout(() => child.kill('SIGKILL'), 20_000)
        child.once('exit', () => (clearTimeout(timer), resolve()))
      })
    },
  }
}

/** Asks the server for one transport over its signalling socket, as the page does. */
export async function requestTransport(server, kind) {
  const socket = new WebSocket(server.url)
  await new Promise((resolve, reject) => (socket.once('open', resolve), socket.once('error', reject)))
  const builder = new flatbuffers.Builder(64)
  builder.finish(new CreateProducerPlainTransportRequestT(kind).pack(builder))
  socket.send(encodeFrame(FrameType.Request, 1, Method.CreateProducerPlainTransport, builder.asUint8Array()))
  const reply = await new Promise((resolve) => socket.once('message', (data) => resolve(decodeFrame(new Uint8Array(data)))))
  socket.close()
  assert.equal(reply.type, FrameType.Response)
  const table = CreateProducerPlainTransportResponse.getRootAsCreateProducerPlainTransportResponse(new flatbuffers.ByteBuffer(reply.body))
  return { ip: table.ip(), port: table.port(), rtcpPort: table.rtcpPort() }
}

