// Application information.
import { invokeExtension } from './extension'

export function getVersion(): Promise<string> {
  return invokeExtension<string>('app', 'version')
}

export function getName(): Promise<string> {
  return invokeExtension<string>('app', 'name')
}

export function getIdentifier(): Promise<string> {
  return invokeExtension<string>('app', 'identifier')
}

export interface ServiceSettings {
  // Host name, optionally with ":port": REST at "https://" + serviceHost + "/api/".
  serviceHost: string
  // Default media-server addresses (config.json overrides them).
  sfuWsUrl: string
  sfuHttpUrl: string
  // The host shown while connecting.
  sfuHostLabel: string
}

// The build's service settings (a test run may point them at loopback services).
export function getServiceSettings(): Promise<ServiceSettings> {
  return invokeExtension<ServiceSettings>('app', 'service_settings')
}
