// The page's side of the shell bridge. Every native call of the page goes through here: `invoke` answers
// with the command's value or rejects with its plain-text error; `listen` receives the native side's events.

export interface NativeEvent<T> {
  event: string
  payload: T
}

interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, callback: (event: NativeEvent<unknown>) => void): number
  unlisten(id: number): void
}

declare global {
  interface Window {
    __KELVANE__?: ShellBridge
  }
}

function bridge(): ShellBridge {
  const shell = typeof window !== 'undefined' ? window.__KELVANE__ : undefined
  if (!shell) throw 'the native bridge is not available'
  return shell
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>
  } catch (error) {
    return Promise.reject(error)
  }
}

export type UnlistenFn = () => void

export async function listen<T>(event: string, handler: (event: NativeEvent<T>) => void): Promise<UnlistenFn> {
  const shell = bridge()
  const id = shell.listen(event, handler as (event: NativeEvent<unknown>) => void)
  return () => shell.unlisten(id)
}
