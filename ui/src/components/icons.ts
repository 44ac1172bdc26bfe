// The line-icon set: each glyph is a few shapes on a 24 x 24 view box, stroked in the current text colour.
// Shapes marked `fill` are painted solid instead of outlined.

export interface IconShape {
  tag: 'path' | 'circle' | 'rect' | 'line' | 'polyline'
  attrs: Record<string, string | number>
  fill?: boolean
}

const path = (d: string, fill = false): IconShape => ({ tag: 'path', attrs: { d }, fill })
const circle = (cx: number, cy: number, r: number, fill = false): IconShape => ({ tag: 'circle', attrs: { cx, cy, r }, fill })
const rect = (x: number, y: number, width: number, height: number, rx = 0, fill = false): IconShape => ({
  tag: 'rect',
  attrs: { x, y, width, height, rx },
  fill,
})

export const ICONS: Record<string, IconShape[]> = {
  play: [path('M7 4.5v15l12.5-7.5z', true)],
  stop: [rect(5.5, 5.5, 13, 13, 2.5, true)],
  mic: [rect(9, 3, 6, 11, 3), path('M5.5 11a6.5 6.5 0 0 0 13 0'), path('M12 17.5V21'), path('M8.5 21h7')],
  cam: [rect(3, 6.5, 12.5, 11, 2), path('M15.5 10.5l5-3v9l-5-3z')],
  monitor: [rect(3, 4, 18, 12, 2), path('M8.5 20h7'), path('M12 16v4')],
  share: [path('M4 13v5a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-5'), path('M12 15V4'), path('M7.5 8.5 12 4l4.5 4.5')],
  copy: [rect(8.5, 8.5, 12, 12, 2), path('M15.5 8.5V5.5a2 2 0 0 0-2-2h-8a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h3')],
  rec: [circle(12, 12, 6.5, true)],
  settings: [
    circle(12, 12, 3),
    path(
      'M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z',
    ),
  ],
  logout: [path('M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4'), path('M16 17l5-5-5-5'), path('M21 12H9')],
  chev: [path('M9 6l6 6-6 6')],
  chevd: [path('M6 9l6 6 6-6')],
  plus: [path('M12 5v14'), path('M5 12h14')],
  check: [path('M5 12.5l4.5 4.5L19 7.5')],
  refresh: [path('M20 11a8 8 0 0 0-14.3-4.9L4 8'), path('M4 4v4h4'), path('M4 13a8 8 0 0 0 14.3 4.9L20 16'), path('M20 20v-4h-4')],
  signal: [rect(4, 14, 4, 6, 1, true), rect(10, 9.5, 4, 10.5, 1, true), rect(16, 4, 4, 16, 1, true)],
  x: [path('M6 6l12 12'), path('M18 6L6 18')],
  swap: [path('M4 8h14'), path('M14.5 4.5 18 8l-3.5 3.5'), path('M20 16H6'), path('M9.5 12.5 6 16l3.5 3.5')],
  audio: [path('M4 9.5h3.5L12 5.5v13l-4.5-4H4z'), path('M15.5 9a4 4 0 0 1 0 6'), path('M18 6.5a7.5 7.5 0 0 1 0 11')],
  cog: [
    circle(12, 12, 3.5),
    path('M12 2.5v3.5M12 18v3.5M2.5 12H6M18 12h3.5M5.3 5.3l2.5 2.5M16.2 16.2l2.5 2.5M5.3 18.7l2.5-2.5M16.2 7.8l2.5-2.5'),
  ],
  bell: [path('M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15z'), path('M10 20.5a2 2 0 0 0 4 0')],
  folder: [path('M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z')],
  history: [path('M3.5 12a8.5 8.5 0 1 0 2.5-6'), path('M3.5 4v4.5H8'), path('M12 7.5V12l3 2')],
  scissors: [circle(6, 6.5, 2.5), circle(6, 17.5, 2.5), path('M8 8l12 9.5'), path('M8 16l12-9.5')],
  crop: [path('M6 2.5V16a2 2 0 0 0 2 2h13.5'), path('M2.5 6H16a2 2 0 0 1 2 2v13.5')],
  upload: [path('M4 16v2a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-2'), path('M12 15V4'), path('M7.5 8.5 12 4l4.5 4.5')],
  trash: [path('M4 7h16'), path('M9.5 7V4.5h5V7'), path('M6.5 7l1 13h9l1-13'), path('M10 11v5.5'), path('M14 11v5.5')],
  film: [rect(3, 4, 18, 16, 2), path('M7.5 4v16M16.5 4v16M3 9h4.5M3 15h4.5M16.5 9H21M16.5 15H21')],
  link: [path('M10 14a4.5 4.5 0 0 0 6.4 0l3-3a4.5 4.5 0 0 0-6.4-6.4l-1 1'), path('M14 10a4.5 4.5 0 0 0-6.4 0l-3 3a4.5 4.5 0 0 0 6.4 6.4l1-1')],
  clock: [circle(12, 12, 8.5), path('M12 7.5V12l3 2')],
  ban: [circle(12, 12, 8.5), path('M6 6l12 12')],
  chat: [path('M4 5.5h16a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1h-9l-4.5 3.5v-3.5H4a1 1 0 0 1-1-1v-10a1 1 0 0 1 1-1z')],
}
