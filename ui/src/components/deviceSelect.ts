// Where a DeviceSelect's menu goes in the window. The menu lives outside the scrolling column it is opened
// from (a column clips whatever overflows it), so it is placed in window coordinates: under its trigger
// when it fits there, else above it when it fits there, else on the roomier side, no taller than that side,
// scrolling its options.

export const MENU_GAP = 4
// Kept free between the menu and the window's edges.
export const MENU_MARGIN = 8

export interface Box {
  left: number
  top: number
  width: number
  height: number
}

export interface MenuPlace {
  left: number
  width: number
  // One of top or bottom (distance from the window's bottom edge) is set.
  top?: number
  bottom?: number
  maxHeight: number
}

export function placeMenu(trigger: Box, menuHeight: number, window: { width: number; height: number }): MenuPlace {
  const below = window.height - (trigger.top + trigger.height) - MENU_GAP - MENU_MARGIN
  const above = trigger.top - MENU_GAP - MENU_MARGIN
  const width = Math.min(trigger.width, window.width - 2 * MENU_MARGIN)
  const left = Math.max(MENU_MARGIN, Math.min(trigger.left, window.width - MENU_MARGIN - width))
  const openBelow = menuHeight <= below || (menuHeight > above && below >= above)
  if (openBelow) return { left, width, top: trigger.top + trigger.height + MENU_GAP, maxHeight: Math.max(0, below) }
  return { left, width, bottom: window.height - trigger.top + MENU_GAP, maxHeight: Math.max(0, above) }
}
