// @vitest-environment happy-dom
// The page-side microphone level: the arithmetic of a sample window and the capture's life cycle.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { levelOfSamples, useMicLevel } from './useMicLevel'

describe('level of a sample window', () => {
  const constant = (amplitude: number) => new Float32Array(1024).fill(amplitude)
  test.each([
    { name: 'digital silence', samples: constant(0), dbfs: -Infinity, level: 0 },
    { name: 'just under the silence threshold', samples: constant(9e-8), dbfs: -Infinity, level: 0 },
    { name: 'full scale', samples: constant(1), dbfs: 0, level: 1 },
    { name: 'full-scale square wave', samples: Float32Array.from({ length: 1024 }, (_, i) => (i % 2 ? 1 : -1)), dbfs: 0, level: 1 },
    { name: '-30 dBFS', samples: constant(10 ** (-30 / 20)), dbfs: -30, level: 0.5 },
    { name: 'below the -60 dB floor', samples: constant(10 ** (-80 / 20)), dbfs: -80, level: 0 },
    { name: 'clipping above full scale', samples: constant(2), dbfs: 20 * Math.log10(2), level: 1 },
  ])('$name', ({ samples, dbfs, level }) => {
    const measured = levelOfSamples(samples)
    if (dbfs === -Infinity) expect(measured.dbfs).toBe(-Infinity)
    else expect(measured.dbfs).toBeCloseTo(dbfs, 4)
    expect(measured.level).toBeCloseTo(level, 5)
  })
})

// The page's media layer as the composable sees it: devices, a capture request the test answers, and an
// audio context whose analyser hands out the samples the test sets.
interface Track {
  stop: ReturnType<typeof vi.fn>
}
interface Request {
  constraints: MediaStreamConstraints
  resolve: (stream: MediaStream) => void
  reject: (error: unknown) => void
  tracks: Track[]
}

let requests: Request[]
interface StubNode {
  connect: ReturnType<typeof vi.fn>
  disconnect: ReturnType<typeof vi.fn>
}
let contexts: {
  close: ReturnType<typeof vi.fn>
  analyser: StubNode & { fftSize: number; smoothingTimeConstant: number }
  sources: StubNode[]
}[]
let samples: Float32Array
let frames: Map<number, FrameRequestCallback>
let nextFrame: number
let devices: { kind: string; label: string; deviceId: string }[]

function runFrame(): void {
  const pending = [...frames.values()]
  frames.clear()
  for (const callback of pending) callback(0)
}

beforeEach(() => {
  requests = []
  contexts = []
  samples = new Float32Array(1024)
  frames = new Map()
  nextFrame = 1
  devices = [
    { kind: 'audiooutput', label: 'USB Mic', deviceId: 'out-1' },
    { kind: 'audioinput', label: 'Built-in', deviceId: 'in-0' },
    { kind: 'audioinput', label: 'USB Mic', deviceId: 'in-1' },
  ]
  vi.stubGlobal('navigator', {
    mediaDevices: {
      enumerateDevices: vi.fn(async () => devices),
      getUserMedia: vi.fn(
        (constraints: MediaStreamConstraints) =>
          new Promise<MediaStream>((resolve, reject) => {
            requests.push({ constraints, resolve, reject, tracks: [{ stop: vi.fn() }, { stop: vi.fn() }] })
          }),
      ),
    },
  })
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
    frames.set(nextFrame, callback)
    return nextFrame++
  })
  vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id))
  vi.stubGlobal(
    'AudioContext',
    class {
      analyser = {
        fftSize: 0,
        smoothingTimeConstant: 0,
        getFloatTimeDomainData: (buffer: Float32Array) => buffer.set(samples),
        connect: vi.fn(),
        disconnect: vi.fn(),
      }
      sources: StubNode[] = []
      close = vi.fn(async () => {})
      constructor() {
        contexts.push(this)
      }
      createMediaStreamSource() {
        const source = { connect: vi.fn(), disconnect: vi.fn() }
        this.sources.push(source)
        return source
      }
      createAnalyser() {
        return this.analyser
      }
    },
  )
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve()
  await nextTick()
}

function answer(request: Request): void {
  request.resolve({ getTracks: () => request.tracks } as unknown as MediaStream)
}

function mount(enabled: boolean, name: string | null) {
  const wanted = ref(enabled)
  const mic = ref(name)
  const scope = effectScope()
  const meter = scope.run(() => useMicLevel(() => wanted.value, () => mic.value))!
  return { wanted, mic, scope, meter }
}

describe('microphone level measuring', () => {
  test.each([
    { name: 'a listed microphone is opened by its exact device id', mic: 'USB Mic', audio: { deviceId: { exact: 'in-1' } } },
    { name: 'a name that matches no input measures the default input', mic: 'Missing', audio: true },
    { name: 'no name measures the default input', mic: null, audio: true },
  ])('$name', async ({ mic, audio }) => {
    const { scope } = mount(true, mic)
    await settle()
    expect(requests.map((request) => request.constraints)).toEqual([{ audio, video: false }])
    scope.stop()
  })

  test('measures on every frame, then releases everything when turned off', async () => {
    const { wanted, meter, scope } = mount(true, 'Built-in')
    await settle()
    answer(requests[0])
    await settle()
    expect(contexts).toHaveLength(1)
    expect(contexts[0].analyser).toMatchObject({ fftSize: 1024, smoothingTimeConstant: 0.6 })

    samples.fill(10 ** (-30 / 20))
    runFrame()
    expect(meter.level.value).toBeCloseTo(0.5, 5)
    expect(meter.dbfs.value).toBeCloseTo(-30, 4)
    samples.fill(0)
    runFrame()
    expect(meter.level.value).toBe(0)
    expect(meter.dbfs.value).toBe(-Infinity)
    samples.fill(1)
    runFrame()
    expect(meter.level.value).toBe(1)

    wanted.value = false
    await settle()
    expect(requests[0].tracks.every((track) => track.stop.mock.calls.length === 1)).toBe(true)
    expect(contexts[0].close).toHaveBeenCalledTimes(1)
    // The source feeds the analyser, and both are disconnected before the context closes: the web view keeps
    // a closed context's nodes alive while they are still connected.
    const [source] = contexts[0].sources
    expect(source.connect).toHaveBeenCalledWith(contexts[0].analyser)
    const closedAt = contexts[0].close.mock.invocationCallOrder[0]
    for (const node of [source, contexts[0].analyser]) {
      expect(node.disconnect).toHaveBeenCalledTimes(1)
      expect(node.disconnect.mock.invocationCallOrder[0]).toBeLessThan(closedAt)
    }
    expect(frames.size).toBe(0)
    expect(meter.level.value).toBe(0)
    expect(meter.dbfs.value).toBe(-Infinity)
    scope.stop()
  })

  test('turned off while the permission prompt is open: the late stream is released at once', async () => {
    const { wanted, meter, scope } = mount(true, 'USB Mic')
    await settle()
    wanted.value = false
    await settle()
    answer(requests[0])
    await settle()
    expect(requests[0].tracks.every((track) => track.stop.mock.calls.length === 1)).toBe(true)
    expect(contexts).toHaveLength(0)
    expect(frames.size).toBe(0)
    expect(meter.level.value).toBe(0)
    scope.stop()
  })

  test('a change of microphone while the first request is pending keeps only the newer capture', async () => {
    const { mic, scope } = mount(true, 'Built-in')
    await settle()
    mic.value = 'USB Mic'
    await settle()
    expect(requests.map((request) => request.constraints.audio)).toEqual([
      { deviceId: { exact: 'in-0' } },
      { deviceId: { exact: 'in-1' } },
    ])
    answer(requests[1])
    answer(requests[0])
    await settle()
    expect(requests[0].tracks[0].stop).toHaveBeenCalledTimes(1)
    expect(requests[1].tracks[0].stop).not.toHaveBeenCalled()
    expect(contexts).toHaveLength(1)
    scope.stop()
    expect(requests[1].tracks[0].stop).toHaveBeenCalledTimes(1)
    expect(contexts[0].close).toHaveBeenCalledTimes(1)
  })

  test('a refused microphone is logged and leaves the meter dark', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { meter, scope } = mount(true, 'USB Mic')
    await settle()
    const refusal = new DOMException('Permission denied', 'NotAllowedError')
    requests[0].reject(refusal)
    await settle()
    expect(log).toHaveBeenCalledWith('[useMicLevel] getUserMedia failed:', refusal)
    expect(meter.level.value).toBe(0)
    expect(meter.dbfs.value).toBe(-Infinity)
    expect(contexts).toHaveLength(0)
    scope.stop()
  })

  test('a failing audio context releases the stream it was given', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.stubGlobal(
      'AudioContext',
      class {
        constructor() {
          throw new Error('no audio')
        }
      },
    )
    const { scope } = mount(true, null)
    await settle()
    answer(requests[0])
    await settle()
    expect(requests[0].tracks.every((track) => track.stop.mock.calls.length === 1)).toBe(true)
    scope.stop()
  })

  test('not wanted from the start asks for nothing; going away stops measuring', async () => {
    const { wanted, scope } = mount(false, 'USB Mic')
    await settle()
    expect(requests).toHaveLength(0)
    wanted.value = true
    await settle()
    answer(requests[0])
    await settle()
    runFrame()
    scope.stop()
    expect(requests[0].tracks[0].stop).toHaveBeenCalledTimes(1)
    expect(frames.size).toBe(0)
  })
})
