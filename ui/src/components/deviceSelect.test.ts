import { describe, expect, it } from 'vitest'
import { MENU_GAP, MENU_MARGIN, placeMenu } from './deviceSelect'

const window = { width: 800, height: 600 }
const trigger = (top: number, left = 600, width = 150) => ({ left, top, width, height: 24 })

describe('placing a drop-down menu in the window', () => {
  it.each([
    { name: 'room below: under the trigger', trigger: trigger(100), menu: 120, top: 100 + 24 + MENU_GAP, bottom: undefined },
    // The Quality row near the end of the set-up column at 800 x 600.
    { name: 'no room below but above: over the trigger', trigger: trigger(540), menu: 120, top: undefined, bottom: 600 - 540 + MENU_GAP },
    { name: 'room on neither side: the roomier one, lower half', trigger: trigger(400), menu: 700, top: undefined, bottom: 600 - 400 + MENU_GAP },
    { name: 'room on neither side: the roomier one, upper half', trigger: trigger(150), menu: 700, top: 150 + 24 + MENU_GAP, bottom: undefined },
  ])('$name', ({ trigger: box, menu, top, bottom }) => {
    const place = placeMenu(box, menu, window)
    expect([place.top, place.bottom]).toEqual([top, bottom])
    // The menu, at most as tall as its room, lies wholly inside the window.
    const height = Math.min(menu, place.maxHeight)
    const upper = place.top ?? window.height - place.bottom! - height
    expect(upper).toBeGreaterThanOrEqual(MENU_MARGIN)
    expect(upper + height).toBeLessThanOrEqual(window.height - MENU_MARGIN)
  })

  it('keeps a menu whose trigger reaches past the window\'s side inside it, as wide as the trigger', () => {
    const place = placeMenu(trigger(100, 700, 150), 80, window)
    expect([place.left, place.width]).toEqual([800 - MENU_MARGIN - 150, 150])
    expect(placeMenu(trigger(100, -20, 150), 80, window).left).toBe(MENU_MARGIN)
  })
})
