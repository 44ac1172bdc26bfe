// The user's folders and path joining ("/" here; a part that already ends in a separator gets no second).
import { invokeExtension } from './extension'

export function videoDir(): Promise<string> {
  return invokeExtension<string>('path', 'resolve_directory', { directory: 'video' })
}

export function homeDir(): Promise<string> {
  return invokeExtension<string>('path', 'resolve_directory', { directory: 'home' })
}

export function join(...paths: string[]): Promise<string> {
  return invokeExtension<string>('path', 'join', { paths })
}
