// Native file and folder dialogs.
import { invokeExtension } from './extension'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  directory?: boolean
  multiple?: boolean
  defaultPath?: string
  title?: string
  filters?: DialogFilter[]
}

// The chosen path, or null when the user cancelled.
export function open(options: OpenDialogOptions = {}): Promise<string | null> {
  return invokeExtension<string | null>('dialog', 'open', { options })
}
