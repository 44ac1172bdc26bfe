// Widening the window for the chat while live and giving the width back afterwards. The tasks run one after
// another, so a narrowing asked for while the widening still runs takes effect after it.
import { LogicalSize, type Monitor, type PhysicalPosition, type PhysicalSize } from '../native/window'

export const CHAT_WIDENING = 280
// Kept free of the work area's width, so the widened window never touches the screen's edge.
export const WORK_AREA_MARGIN = 16
export const NARROWEST_WIDTH = 400

// The window calls the widening needs; the shell's AppWindow offers them.
export interface ResizableWindow {
  isMaximized(): Promise<boolean>
  scaleFactor(): Promise<number>
  innerSize(): Promise<PhysicalSize>
  outerSize(): Promise<PhysicalSize>
  outerPosition(): Promise<PhysicalPosition>
  currentMonitor(): Promise<Monitor | null>
  center(): Promise<void>
  setSize(size: LogicalSize): Promise<void>
}

export interface ResizeQueue {
  widen(): Promise<void>
  narrow(): Promise<void>
  // The logical pixels the window is widened by now (0 when not widened).
  addedWidth(): number
}

export function createResizeQueue(
  window: ResizableWindow,
  logError: (...parts: unknown[]) => void = console.error,
): ResizeQueue {
  let added = 0
  let tail: Promise<void> = Promise.resolve()

  function enqueue(task: () => Promise<void>): Promise<void> {
    const run = tail.then(task).catch((error) => logError('[Chat] window resize failed:', error))
    tail = run
    return run
  }

  async function logicalInner(): Promise<{ width: number; height: number }> {
    const [scale, inner] = await Promise.all([window.scaleFactor(), window.innerSize()])
    return { width: inner.width / scale, height: inner.height / scale }
  }

  async function widenNow(): Promise<void> {
    if (added !== 0 || (await window.isMaximized())) return
    const inner = await logicalInner()
    const monitor = await window.currentMonitor()
    const cap = monitor ? monitor.workArea.size.width / monitor.scaleFactor - WORK_AREA_MARGIN : Infinity
    const target = Math.min(inner.width + CHAT_WIDENING, cap)
    if (target <= inner.width) return
    added = target - inner.width
    await window.setSize(new LogicalSize(target, inner.height))
    if (!monitor) return
    const [position, outer] = await Promise.all([window.outerPosition(), window.outerSize()])
    const workRight = monitor.workArea.position.x + monitor.workArea.size.width
    if (position.x + outer.width > workRight) await window.center()
  }

  async function narrowNow(): Promise<void> {
    if (added === 0) return
    const remembered = added
    added = 0
    // A window maximised meanwhile keeps its size; the widening is forgotten.
    if (await window.isMaximized()) return
    const inner = await logicalInner()
    await window.setSize(new LogicalSize(Math.max(NARROWEST_WIDTH, inner.width - remembered), inner.height))
  }

  return {
    widen: () => enqueue(widenNow),
    narrow: () => enqueue(narrowNow),
    addedWidth: () => added,
  }
}
