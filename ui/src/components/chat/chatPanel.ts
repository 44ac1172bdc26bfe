// Small derivations the chat panel shows.

// The author's colour hue: (user id x 137) mod 360.
export function authorHue(userId: number): number {
  return (((userId * 137) % 360) + 360) % 360
}

// The sending time as local hour and minute, two digits each.
export function sentTime(sentAt: number): string {
  const date = new Date(sentAt)
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`
}
