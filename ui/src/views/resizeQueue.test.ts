import { describe, expect, it, vi } from 'vitest'
import type { Monitor } from '../native/window'
import { LogicalSize } from '../native/window'
import { createResizeQueue, type ResizableWindow } from './resizeQueue'

// A window that keeps its geometry in physical pixels, as the shell reports it, and applies logical sizes.
class TestWindow implements ResizableWindow {
  maximized = false
  x = 100
  y = 50
  // Frame added by the window manager around the inner size, in physical pixels.
  frame = 0
  calls: string[] = []
  failNext = ''
  constructor(
    public width: number,
    public height: number,
    public scale = 1,
    public monitor: Monitor | null = null,
  ) {}
  private step(name: string): void {
    this.calls.push(name)
    if (this.failNext === name) {
      this.failNext = ''
      throw new Error(`${name} refused`)
    }
  }
  async isMaximized() {
    this.step('isMaximized')
    return this.maximized
  }
  async scaleFactor() {
    return this.scale
  }
  async innerSize() {
    return { width: this.width * this.scale, height: this.height * this.scale }
  }
  async outerSize() {
    return { width: (this.width + this.frame) * this.scale, height: this.height * this.scale }
  }
  async outerPosition() {
    return { x: this.x, y: this.y }
  }
  async currentMonitor() {
    return this.monitor
  }
  async center() {
    this.step('center')
    const area = this.monitor!.workArea
    this.x = area.position.x + (area.size.width - (this.width + this.frame) * this.scale) / 2
  }
  async setSize(size: LogicalSize) {
    this.step(`setSize ${size.width}x${size.height}`)
    this.width = size.width
    this.height = size.height
  }
}

// A monitor whose work area is given in logical pixels at its own scale factor.
function monitorOf(logicalWidth: number, scale = 1, x = 0): Monitor {
  const size = { width: logicalWidth * scale, height: 1000 * scale }
  return { name: 'M', scaleFactor: scale, size, position: { x, y: 0 }, workArea: { position: { x, y: 0 }, size } }
}

describe('widening for the chat and narrowing back', () => {
  it.each([
    { name: '800 on a 1000 work area is capped at 984', width: 800, scale: 1, monitor: monitorOf(1000), widened: 984 },
    { name: 'room enough: 280 more', width: 800, scale: 1, monitor: monitorOf(1920), widened: 1080 },
    { name: 'scale 2 window on a scale 2 monitor', width: 900, scale: 2, monitor: monitorOf(1000, 2), widened: 984 },
    { name: 'scale 1.5 window, room enough', width: 1000, scale: 1.5, monitor: monitorOf(2560, 1.5), widened: 1280 },
    { name: 'no monitor: no cap', width: 2000, scale: 1, monitor: null, widened: 2280 },
    { name: 'already as wide as the cap: unchanged', width: 984, scale: 1, monitor: monitorOf(1000), widened: 984 },
  ])('$name', async ({ width, scale, monitor, widened }) => {
    const window = new TestWindow(width, 700, scale, monitor)
    window.x = 0
    const queue = createResizeQueue(window, vi.fn())
    await queue.widen()
    expect(window.width).toBe(widened)
    expect(window.height).toBe(700)
    expect(queue.addedWidth()).toBe(widened - width)
    await queue.narrow()
    expect(window.width).toBe(width)
    expect(queue.addedWidth()).toBe(0)
  })

  it('centres a window whose widened right edge passes the work area, and not one that fits', async () => {
    const outside = new TestWindow(800, 700, 1, monitorOf(1920))
    outside.x = 1000
    await createResizeQueue(outside, vi.fn()).widen()
    expect(outside.calls).toContain('center')
    expect(outside.x).toBe((1920 - 1080) / 2)

    const inside = new TestWindow(800, 700, 1, monitorOf(1920))
    inside.x = 100
    await createResizeQueue(inside, vi.fn()).widen()
    expect(inside.calls).not.toContain('center')
  })

  it('compares the right edge with the work area of a monitor that does not start at 0', async () => {
    const window = new TestWindow(800, 700, 1, monitorOf(1920, 1, 1920))
    window.x = 1920 + 500 // right edge 1920 + 1580: inside the second monitor
    await createResizeQueue(window, vi.fn()).widen()
    expect(window.calls).not.toContain('center')
  })

  it('neither widens nor narrows a maximised window', async () => {
    const window = new TestWindow(800, 700, 1, monitorOf(1920))
    window.maximized = true
    const queue = createResizeQueue(window, vi.fn())
    await queue.widen()
    await queue.narrow()
    expect(window.width).toBe(800)
    expect(window.calls.filter((c) => c.startsWith('setSize'))).toEqual([])
  })

  it('forgets the widening of a window maximised while live', async () => {
    const window = new TestWindow(800, 700, 1, monitorOf(1920))
    const queue = createResizeQueue(window, vi.fn())
    await queue.widen()
    window.maximized = true
    await queue.narrow()
    expect(window.width).toBe(1080)
    expect(queue.addedWidth()).toBe(0)
    window.maximized = false
    await queue.narrow()
    expect(window.width).toBe(1080)
  })

  it('never narrows below 400 a window the user made narrower while live', async () => {
    const window = new TestWindow(800, 700, 1, monitorOf(1920))
    const queue = createResizeQueue(window, vi.fn())
    await queue.widen()
    window.width = 500
    await queue.narrow()
    expect(window.width).toBe(400)
  })

  it('widens once only and narrows once only', async () => {
    const window = new TestWindow(800, 700, 1, monitorOf(1920))
    const queue = createResizeQueue(window, vi.fn())
    await queue.widen()
    await queue.widen()
    expect(window.width).toBe(1080)
    await queue.narrow()
    await queue.narrow()
    expect(window.width).toBe(800)
  })

  it('runs a narrowing asked for during the widening after it', async () => {
    const window = new TestWindow(800, 700, 1, monitorOf(1920))
    const queue = createResizeQueue(window, vi.fn())
    const widening = queue.widen()
    const narrowing = queue.narrow()
    await Promise.all([widening, narrowing])
    expect(window.calls.filter((c) => c.startsWith('setSize'))).toEqual(['setSize 1080x700', 'setSize 800x700'])
  })

  it('logs a failing task and goes on with the next', async () => {
    const window = new TestWindow(800, 700, 1, monitorOf(1920))
    window.failNext = 'isMaximized'
    const log = vi.fn()
    const queue = createResizeQueue(window, log)
    await queue.widen()
    expect(log).toHaveBeenCalledWith('[Chat] window resize failed:', expect.objectContaining({ message: 'isMaximized refused' }))
    await queue.widen()
    expect(window.width).toBe(1080)
  })
})
