// The page's window: its geometry in physical pixels as the shell reports it, sizes set in logical pixels,
// and its focus and close events.
import { listen, type UnlistenFn } from './bridge'
import { WINDOW_CLOSE_REQUESTED, WINDOW_FOCUS_CHANGED } from './event'
import { invokeExtension } from './extension'

export interface PhysicalSize {
  width: number
  height: number
}

export interface PhysicalPosition {
  x: number
  y: number
}

export class LogicalSize {
  constructor(
    readonly width: number,
    readonly height: number,
  ) {}
}

export interface Monitor {
  name: string | null
  scaleFactor: number
  size: PhysicalSize
  position: PhysicalPosition
  workArea: { position: PhysicalPosition; size: PhysicalSize }
}

export class AppWindow {
  constructor(readonly label: string) {}

  private call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invokeExtension<T>('window', command, { label: this.label, ...args })
  }

  scaleFactor(): Promise<number> {
    return this.call('scale_factor')
  }
  innerSize(): Promise<PhysicalSize> {
    return this.call('inner_size')
  }
  outerSize(): Promise<PhysicalSize> {
    return this.call('outer_size')
  }
  outerPosition(): Promise<PhysicalPosition> {
    return this.call('outer_position')
  }
  isMaximized(): Promise<boolean> {
    return this.call('is_maximized')
  }
  currentMonitor(): Promise<Monitor | null> {
    return this.call('current_monitor')
  }
  center(): Promise<void> {
    return this.call('center')
  }
  setSize(size: LogicalSize): Promise<void> {
    return this.call('set_size', { value: { Logical: { width: size.width, height: size.height } } })
  }
  destroy(): Promise<void> {
    return this.call('destroy')
  }

  onFocusChanged(handler: (event: { payload: boolean }) => void): Promise<UnlistenFn> {
    return listen<boolean>(WINDOW_FOCUS_CHANGED, handler)
  }
  onCloseRequested(handler: () => void): Promise<UnlistenFn> {
    return listen<null>(WINDOW_CLOSE_REQUESTED, () => handler())
  }
}

const main = new AppWindow('main')

export function getCurrentWindow(): AppWindow {
  return main
}
