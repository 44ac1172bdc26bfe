// Opening paths and addresses with the system's handler, within the opener's scopes (any local path;
// mailto:, tel:, http: and https: addresses).
import { invokeExtension } from './extension'

export function openPath(path: string): Promise<void> {
  return invokeExtension('opener', 'open_path', { path })
}

export function openUrl(url: string): Promise<void> {
  return invokeExtension('opener', 'open_url', { url })
}
