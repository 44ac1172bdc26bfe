// The program under test: the one the build that CTest runs has made (CTest passes its path), or, when a
// person runs the suite by hand, the default build folder's.
import { existsSync } from 'node:fs'
import { resolve } from 'node:path'

export function programBinary(): string {
  const binary = process.env.KELVANE_BINARY || resolve(__dirname, '../../../build/kelvane')
  if (!existsSync(binary)) throw new Error(`the program ${binary} does not exist (set KELVANE_BINARY)`)
  return binary
}
