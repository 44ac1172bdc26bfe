// The program's processes as the system sees them: found by the HOME a run gave them, their threads by name
// and the CPU time they have used.
import { readFileSync, readdirSync, readlinkSync } from 'node:fs'

export interface ProgramProcesses {
  program: number
  web: number
}

// The program and its web process, or null while either has not started.
export function findProgramProcesses(home: string): ProgramProcesses | null {
  const found: Record<string, number> = {}
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      if (!readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) continue
      const name = readlinkSync(`/proc/${entry}/exe`).split('/').pop() ?? ''
      if (name === 'kelvane' || name === 'WebKitWebProcess') found[name] = Number(entry)
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found.kelvane && found.WebKitWebProcess ? { program: found.kelvane, web: found.WebKitWebProcess } : null
}

// Thread name -> how many threads of the process have it.
export function threadNames(pid: number): Map<string, number> {
  const names = new Map<string, number>()
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim()
      names.set(name, (names.get(name) ?? 0) + 1)
    } catch {
      // The thread ended meanwhile.
    }
  }
  return names
}

const CLOCK_TICKS_PER_SECOND = 100

// The fields of a process's (or a `pid/task/tid` thread's) stat line after its command name, from its state on.
function statFields(pid: number | string): string[] {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  // The command name may hold spaces and parentheses; the fields after it are plain.
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ')
}

// User and system CPU seconds of a process (all its threads), or of one thread given as `pid/task/tid`.
export function cpuSeconds(pid: number | string): number {
  const fields = statFields(pid)
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS_PER_SECOND
}

// The processes whose parent is `pid`.
export function childProcesses(pid: number): number[] {
  const children: number[] = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      if (Number(statFields(entry)[1]) === pid) children.push(Number(entry))
    } catch {
      // The process ended meanwhile.
    }
  }
  return children
}

// CPU seconds used by each thread of a process, summed by thread name.
export function cpuSecondsByThreadName(pid: number): Map<string, number> {
  const byName = new Map<string, number>()
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim()
      byName.set(name, (byName.get(name) ?? 0) + cpuSeconds(`${pid}/task/${task}`))
    } catch {
      // The thread ended meanwhile.
    }
  }
  return byName
}

export function residentMiB(pid: number): number {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  return Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0) / 1024
}
