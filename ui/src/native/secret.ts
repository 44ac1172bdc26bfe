// The session token protected for the current user. `seal` gives a text that is safe to keep in a store
// file; `unseal` gives the token back, and also accepts a clear token that an earlier version stored
// (`isSealed` tells them apart, so the caller can seal it at its next save).
import { invokeExtension } from './extension'

export function seal(value: string): Promise<string> {
  return invokeExtension<string>('secret', 'seal', { value })
}

export function unseal(stored: string): Promise<string> {
  return invokeExtension<string>('secret', 'unseal', { stored })
}

export function isSealed(stored: string): Promise<boolean> {
  return invokeExtension<boolean>('secret', 'is_sealed', { stored })
}
