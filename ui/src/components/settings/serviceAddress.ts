// The service's web address as the user knows it (its host), read once from the shell's build settings.
import { getServiceSettings } from '../../native/app'

let pending: Promise<string> | null = null

export function serviceHost(): Promise<string> {
  pending ??= getServiceSettings().then(
    (settings) => settings.serviceHost,
    (error) => {
      console.error('[Settings] Failed to read the service settings:', error)
      pending = null
      return ''
    },
  )
  return pending
}

export function assistantsPageUrl(host: string): string {
  return `https://${host}/profile#ai-assistants`
}
