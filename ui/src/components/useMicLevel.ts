// The microphone's level as the page hears it through its own capture of the device. It only measures:
// what the live stream sends comes from the native microphone branch and is never touched here.
import { onScopeDispose, ref, watch, type Ref } from 'vue'

const FFT_SIZE = 1024
const SMOOTHING = 0.6
const SILENCE_RMS = 1e-7
const FLOOR_DB = -60

export interface MicLevel {
  level: Ref<number>
  dbfs: Ref<number>
}

// Level of one time-domain window: RMS in dB relative to full scale, and that mapped from -60..0 dB to 0..1.
export function levelOfSamples(samples: Float32Array): { level: number; dbfs: number } {
  let sum = 0
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i]
  const rms = Math.sqrt(sum / FFT_SIZE)
  const dbfs = rms <= SILENCE_RMS ? -Infinity : 20 * Math.log10(rms)
  const level = Number.isFinite(dbfs) ? (Math.min(0, Math.max(FLOOR_DB, dbfs)) - FLOOR_DB) / -FLOOR_DB : 0
  return { level, dbfs }
}

async function deviceIdFor(name: string | null | undefined): Promise<string | undefined> {
  if (!name || typeof navigator.mediaDevices?.enumerateDevices !== 'function') return undefined
  const devices = await navigator.mediaDevices.enumerateDevices()
  return devices.find((device) => device.kind === 'audioinput' && device.label === name)?.deviceId
}

export function useMicLevel(enabled: () => boolean, micName: () => string | null | undefined): MicLevel {
  const level = ref(0)
  const dbfs = ref(-Infinity)

  // Each start takes a new run number; a start whose number is no longer current has been stopped.
  let run = 0
  let stream: MediaStream | null = null
  let context: AudioContext | null = null
  let source: MediaStreamAudioSourceNode | null = null
  let analyser: AnalyserNode | null = null
  let buffer: Float32Array<ArrayBuffer> | null = null
  let frame: number | null = null

  function stopTracks(media: MediaStream): void {
    for (const track of media.getTracks()) track.stop()
  }

  function stop(): void {
    run++
    if (frame !== null) cancelAnimationFrame(frame)
    frame = null
    if (stream) stopTracks(stream)
    stream = null
    // The graph is taken apart before the context closes: the web view keeps a closed context's nodes, the
    // analyser's buffers among them (a quarter of a megabyte), for as long as they are still connected, so
    // every go-live and every return to the start screen left one more behind.
    source?.disconnect()
    analyser?.disconnect()
    source = null
    if (context) {
      try {
        void context.close().catch(() => {})
      } catch {
        // A context that cannot close is already gone as far as measuring goes.
      }
    }
    context = null
    analyser = null
    buffer = null
    level.value = 0
    dbfs.value = -Infinity
  }

  function tick(): void {
    if (!analyser || !buffer) return
    analyser.getFloatTimeDomainData(buffer)
    const measured = levelOfSamples(buffer)
    level.value = measured.level
    dbfs.value = measured.dbfs
    frame = requestAnimationFrame(tick)
  }

  async function start(name: string | null | undefined): Promise<void> {
    const current = ++run
    try {
      const deviceId = await deviceIdFor(name)
      if (current !== run) return
      const media = await navigator.mediaDevices.getUserMedia({
        audio: deviceId ? { deviceId: { exact: deviceId } } : true,
        video: false,
      })
      if (current !== run) {
        stopTracks(media)
        return
      }
      stream = media
      context = new AudioContext()
      source = context.createMediaStreamSource(media)
      analyser = context.createAnalyser()
      analyser.fftSize = FFT_SIZE
      analyser.smoothingTimeConstant = SMOOTHING
      source.connect(analyser)
      buffer = new Float32Array(FFT_SIZE)
      frame = requestAnimationFrame(tick)
    } catch (error) {
      console.error('[useMicLevel] getUserMedia failed:', error)
      if (current === run) stop()
    }
  }

  watch(
    [enabled, micName],
    ([wanted, name]) => {
      stop()
      if (wanted) void start(name)
    },
    { immediate: true },
  )

  onScopeDispose(stop)

  return { level, dbfs }
}
