// The build's service settings, asked of the shell once and kept; a failed answer is not kept, so the next
// caller asks again.
import { getServiceSettings, type ServiceSettings } from '../native/app'

let pending: Promise<ServiceSettings> | undefined

export function serviceSettings(): Promise<ServiceSettings> {
  pending ??= getServiceSettings().catch((error: unknown) => {
    pending = undefined
    throw error
  })
  return pending
}
