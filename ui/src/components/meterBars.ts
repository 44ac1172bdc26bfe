// Which bars of a level meter light, and in what colour: the last three bars are the peak zone and the
// three before them the warning zone.

export const WARN_COLOR = 'var(--warn)'
export const UNLIT_COLOR = 'var(--surface-3)'

export interface BarLook {
  lit: boolean
  color: string
  opacity: number
}

export function isBarLit(index: number, value: number, bars: number): boolean {
  // The small allowance lets a level of exactly i/bars light bar i - 1 despite rounding (0.5 lights 9 of 18).
  return value >= (index + 1) / bars - 0.001
}

export function barLooks(value: number, bars: number, color: string, peakColor: string): BarLook[] {
  const looks: BarLook[] = []
  for (let index = 0; index < bars; index++) {
    if (!isBarLit(index, value, bars)) {
      looks.push({ lit: false, color: UNLIT_COLOR, opacity: 0.5 })
    } else if (index >= bars - 3) {
      looks.push({ lit: true, color: peakColor, opacity: 1 })
    } else if (index >= bars - 6) {
      looks.push({ lit: true, color: WARN_COLOR, opacity: 1 })
    } else {
      looks.push({ lit: true, color, opacity: 1 })
    }
  }
  return looks
}
