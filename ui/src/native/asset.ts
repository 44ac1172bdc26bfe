// Local files for the page's image and media elements, under the shell's asset origin (byte ranges served,
// so a video can seek).
export const ASSET_ORIGIN = 'asset://localhost'

export function convertFileSrc(path: string): string {
  return `${ASSET_ORIGIN}/${encodeURIComponent(path)}`
}
