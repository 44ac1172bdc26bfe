// Calls of the shell's extensions: "plugin:<extension>|<command>" through the same bridge as the program's
// own commands. The shell checks each one against the permission table before anything runs; a refused
// call rejects with the shell's refusal text.
import { invoke } from './bridge'

export function invokeExtension<T>(extension: string, command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`plugin:${extension}|${command}`, args)
}
