import { readFileSync } from 'node:fs'
import { describe, expect, test } from 'vitest'

const sheet = readFileSync(new URL('./global.css', import.meta.url), 'utf8')
const root = /:root\s*\{([^}]*)\}/.exec(sheet)![1]
const declared = Object.fromEntries([...root.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]))

describe('the palette', () => {
  test.each([
    ['--bg', 'oklch(.16 .012 290)'], ['--bg-deep', 'oklch(.12 .01 290)'], ['--surface-1', 'oklch(.21 .014 290)'],
    ['--surface-2', 'oklch(.26 .016 290)'], ['--surface-3', 'oklch(.3 .018 290)'], ['--border', 'oklch(.32 .013 290)'],
    ['--border-soft', 'oklch(.26 .011 290)'], ['--warn', 'oklch(.8 .15 80)'], ['--rec', 'oklch(.68 .22 22)'],
    ['--text', 'oklch(.97 .005 290)'], ['--text-dim', 'oklch(.72 .012 290)'], ['--text-mute', 'oklch(.54 .013 290)'],
    ['--accent', 'oklch(.66 .2 305)'], ['--accent-soft', 'oklch(.42 .16 305)'], ['--accent-glow', 'oklch(.66 .2 305 / .32)'],
    ['--live', 'oklch(.8 .16 158)'], ['--live-soft', 'oklch(.38 .13 158)'], ['--rec-soft', 'oklch(.32 .13 22)'],
  ])('%s is %s', (name, value) => {
    expect(declared[name]).toBe(value)
  })

  test('the fonts fall back to the system families', () => {
    expect(root).toMatch(/font-family:\s*'Geist',\s*sans-serif;/)
    expect(sheet).toMatch(/\.ws-mono\s*\{[^}]*font-family:\s*'Geist Mono',\s*monospace;/)
  })

  test.each(['wsPulse', 'wsSpin', 'wsBlink'])('the animation %s exists', (name) => {
    expect(sheet).toContain(`@keyframes ${name} {`)
  })
})
