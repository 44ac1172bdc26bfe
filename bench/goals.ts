// The figures a bench is held to, each beside its goal and whether it meets it, one column per program
// measured (an earlier build and this one, say), so that a run ends with the answer and not only the data.

export interface GoalRow {
  // What is measured and the goal, as one text: "web process, 1080p60, live window: at most 0.25 core".
  goal: string
  // One cell per column; null where that column has no figure (a row its program was not measured in).
  cells: ({ figure: string; met: boolean } | null)[]
}

export function printGoals(columns: string[], rows: GoalRow[]): void {
  const cell = (c: GoalRow['cells'][number]) => (c ? `${c.figure} ${c.met ? 'met' : 'NOT MET'}` : '-')
  const goalWidth = Math.max(4, ...rows.map((r) => r.goal.length))
  const widths = columns.map((name, i) => Math.max(name.length, ...rows.map((r) => cell(r.cells[i]).length)))
  const line = (first: string, rest: string[]) => `  ${first.padEnd(goalWidth)}  ${rest.map((t, i) => t.padEnd(widths[i])).join('  ')}`.trimEnd()
  console.log('\nfigures against their goals:')
  console.log(line('goal', columns))
  for (const row of rows) console.log(line(row.goal, row.cells.map(cell)))
}

// Growth from `before` to `after` in per cent, with its sign: "+8.2 %".
export function growthText(before: number, after: number): string {
  const percent = growthPercent(before, after)
  return `${percent >= 0 ? '+' : ''}${percent.toFixed(1)} %`
}

export function growthPercent(before: number, after: number): number {
  return ((after - before) / before) * 100
}
