// The program's own process.
import { invokeExtension } from './extension'

// Starts the program anew (after an update, the newly installed one) and ends this one.
export function relaunch(): Promise<void> {
  return invokeExtension('process', 'restart')
}
