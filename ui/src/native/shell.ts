// The shell service: an address or a path handed to the system's handler.
import { invokeExtension } from './extension'

export function open(target: string): Promise<void> {
  return invokeExtension('shell', 'open', { path: target })
}
