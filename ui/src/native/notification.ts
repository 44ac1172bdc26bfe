// Desktop notifications.
import { invokeExtension } from './extension'

export type Permission = 'granted' | 'denied' | 'default'

export function isPermissionGranted(): Promise<boolean> {
  return invokeExtension<boolean>('notification', 'is_permission_granted')
}

export function requestPermission(): Promise<Permission> {
  return invokeExtension<Permission>('notification', 'request_permission')
}

export function sendNotification(options: { title: string; body?: string }): Promise<void> {
  return invokeExtension('notification', 'notify', { options })
}
