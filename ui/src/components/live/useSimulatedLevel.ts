// A level that moves like a game's sound; nothing is measured.
import { getCurrentScope, onScopeDispose, ref, watchEffect, type Ref } from 'vue'

export function simulatedLevel(phase: number, scale: number, r: number): number {
  const swing = (0.5 + 0.3 * Math.sin(0.7 * phase) + 0.15 * Math.sin(2.3 * phase + 1)) * scale + (r - 0.5) * 0.4
  return Math.min(0.98, Math.max(0.05, swing))
}

export function useSimulatedLevel(enabled: () => boolean, scale = 0.55): Ref<number> {
  const level = ref(0)
  let phase = 0
  let frame: number | null = null

  function cancel(): void {
    if (frame !== null) cancelAnimationFrame(frame)
    frame = null
  }

  function step(): void {
    phase += 0.05
    level.value = simulatedLevel(phase, scale, Math.random())
    frame = requestAnimationFrame(step)
  }

  watchEffect(() => {
    cancel()
    if (!enabled()) {
      level.value = 0
      return
    }
    frame = requestAnimationFrame(step)
  })

  if (getCurrentScope()) onScopeDispose(cancel)
  return level
}
