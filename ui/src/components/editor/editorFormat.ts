// How the Clip Studio writes times, lengths, sizes and names.

// The text after the last "/" or "\".
export function fileNameOf(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return path.slice(cut + 1)
}

// A name without its last extension: "Match.final.mp4" gives "Match.final", ".mp4" gives "".
export function withoutLastExtension(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot < 0 ? name : name.slice(0, dot)
}

function wholeSeconds(secs: number): number {
  return Number.isFinite(secs) && secs > 0 ? secs : 0
}

// m:ss.cc, hundredths cut rather than rounded; a negative or unknown time counts as 0.
export function formatStamp(secs: number): string {
  const hundredths = Math.floor(wholeSeconds(secs) * 100 + 1e-6)
  const minutes = Math.floor(hundredths / 6000)
  const seconds = Math.floor((hundredths % 6000) / 100)
  const rest = hundredths % 100
  return `${minutes}:${String(seconds).padStart(2, '0')}.${String(rest).padStart(2, '0')}`
}

// A recording's length as m:ss, "—" when unknown.
export function formatLength(durationSecs: number): string {
  if (!(durationSecs > 0) || !Number.isFinite(durationSecs)) return '—'
  const total = Math.floor(durationSecs)
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`
}

export function formatSize(bytes: number): string {
  if (bytes > 1e9) return `${(bytes / 1e9).toFixed(1)} GB`
  return `${Math.max(1, Math.round(bytes / 1e6))} MB`
}

// A clip's length in seconds with one decimal.
export function formatClipLength(start: number, end: number): string {
  return `${(end - start).toFixed(1)}s`
}
