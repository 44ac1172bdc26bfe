// Local files for the page's image and media elements, under the shell's asset origin (byte ranges served,
// so a video can seek). The web view's media player reads only http(s) addresses, so the shell also serves
// the files on a loopback origin that it tells the application's own page at start; the asset scheme is
// the fallback.
export const ASSET_ORIGIN = 'asset://localhost'

declare global {
  interface Window {
    __KELVANE_ASSET_BASE__?: string
  }
}

export function convertFileSrc(path: string): string {
  const base = (typeof window !== 'undefined' && window.__KELVANE_ASSET_BASE__) || ASSET_ORIGIN
  return `${base}/${encodeURIComponent(path)}`
}
