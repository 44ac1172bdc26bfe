// The web view's process as the program starts it: its allocator maps blocks of 128 KiB and more on their own
// from the start, whatever was freed before (the setting its environment carries), so that what the Clip
// Studio's player decoded goes back to the system when it is freed. Someone's own setting of that bound wins.
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { programBinary } from './support/program_binary'
import { findProgramProcesses } from './support/processes'
import { startProgram } from './support/webdriver'
import { startXvfb, type Xvfb } from './support/xvfb'
import { removeScratch } from './support/scratch'
import { until } from './support/waiting'

const binary = programBinary()

// The allocator settings a process was started with, as its environment shows them.
function startedTunables(pid: number): string | undefined {
  const environment = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0')
  return environment.find((entry) => entry.startsWith('GLIBC_TUNABLES='))?.slice('GLIBC_TUNABLES='.length)
}

describe("the web view's process", () => {
  let xvfb: Xvfb

  beforeAll(async () => {
    xvfb = await startXvfb()
  })

  afterAll(async () => {
    await xvfb?.stop()
  })

  // One setting each: the allocator rewrites the text in its process's environment as it reads it, and of
  // several settings the environment then shows the first only (the rest still apply).
  test.each([
    { name: 'starts with the fixed bound', given: '', expected: 'glibc.malloc.mmap_threshold=131072' },
    {
      name: 'keeps a bound set by whoever started the program',
      given: 'glibc.malloc.mmap_threshold=65536',
      expected: 'glibc.malloc.mmap_threshold=65536',
    },
  ])('$name', async ({ given, expected }) => {
    const home = mkdtempSync(join(tmpdir(), 'kelvane-web-process-'))
    const env = { HOME: home, XDG_CACHE_HOME: join(home, 'cache'), XDG_DATA_HOME: join(home, 'data'), GLIBC_TUNABLES: given }
    const program = await startProgram({ binary, display: xvfb.display, env })
    try {
      await until('the page mounted', () => program.execute<boolean>("return document.getElementById('app').childElementCount > 0"))
      const processes = await until('the program and its web process', () => findProgramProcesses(home))
      expect(startedTunables(processes.web)).toBe(expected)
    } finally {
      await program.close()
      removeScratch(home)
    }
  })
})
