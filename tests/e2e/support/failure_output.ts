// A real-window test that fails on a loaded machine is often only understood from what the program wrote
// while it ran (a stop that never returned, a pipeline error). So each failing test shows the end of what
// every program still open wrote since the test began; a passing one shows nothing.
import { afterEach, beforeEach } from 'vitest'
import { runningPrograms, type ProgramSession } from './webdriver'

const SHOWN_CHARS = 12_000

const outputAtStart = new Map<ProgramSession, number>()

beforeEach(() => {
  outputAtStart.clear()
  for (const program of runningPrograms()) outputAtStart.set(program, program.output().length)
})

afterEach((context) => {
  if (context.task.result?.state !== 'fail') return
  for (const program of runningPrograms()) {
    const written = program.output().slice(outputAtStart.get(program) ?? 0)
    const shown = written.length > SHOWN_CHARS ? `…${written.slice(-SHOWN_CHARS)}` : written
    console.log(`[e2e] what the program wrote during "${context.task.name}":\n${shown || '(nothing)'}`)
  }
})
