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

// The colour a bar is painted in: its look's colour, at its opacity.
export function barPaint(look: BarLook): string {
  return look.opacity >= 1 ? look.color : `color-mix(in srgb, ${look.color} ${Math.round(look.opacity * 100)}%, transparent)`
}

// The custom property that holds bar `index`'s paint.
export const barProperty = (index: number) => `--meter-bar-${index}`

// The row of bars as one gradient over the row's width: bar i spans from i / bars of the width plus its share of
// the gaps to the 2 px gap before bar i + 1, in the paint its custom property holds. The edges fall on whole
// pixels, so that the gaps stay sharp.
export function meterImage(bars: number): string {
  const stops: string[] = []
  for (let index = 0; index < bars; index++) {
    const paint = `var(${barProperty(index)})`
    const start = `round(calc((100% + 2px) * ${index} / ${bars}), 1px)`
    const end = `calc(round(calc((100% + 2px) * ${index + 1} / ${bars}), 1px) - 2px)`
    stops.push(`${paint} ${start}`, `${paint} ${end}`, `transparent ${end}`)
  }
  return `linear-gradient(to right, ${stops.join(', ')})`
}
