// The painted stand-in for a capture source without a picture: one gradient per kind of source.

export type SourceKind = 'game' | 'browser' | 'app' | 'desktop'

export const KIND_GRADIENTS: Record<SourceKind, string> = {
  game: 'linear-gradient(135deg, oklch(0.22 0.10 280) 0%, oklch(0.32 0.14 320) 60%, oklch(0.20 0.10 240) 100%)',
  browser: 'linear-gradient(135deg, oklch(0.22 0.04 240) 0%, oklch(0.28 0.05 220) 100%)',
  app: 'linear-gradient(135deg, oklch(0.22 0.02 290) 0%, oklch(0.28 0.03 290) 100%)',
  desktop: 'linear-gradient(135deg, oklch(0.18 0.02 250) 0%, oklch(0.24 0.04 280) 100%)',
}

export function kindGradient(kind: string): string {
  return Object.hasOwn(KIND_GRADIENTS, kind) ? KIND_GRADIENTS[kind as SourceKind] : KIND_GRADIENTS.game
}

export function jpegDataUrl(base64: string): string {
  return `data:image/jpeg;base64,${base64}`
}
