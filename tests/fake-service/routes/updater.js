// The release downloads the program's updater reads: the manifest "latest.json" and the archives it names,
// plus the download page the update-required screen links to.
//
//   service.updater.publish({ version, notes, pubDate, archive: '/path/app.tar.gz', signature })
//   -> the manifest, served at service.updater.manifestUrl, whose "linux-x86_64" url is the archive's address
//
// `signature` is the text of the archive's minisign signature file; the manifest carries it Base64-encoded.
// State: service.state.updater = {manifest, files}. Modes: "updater-download" = "no-length" (the archive
// without a Content-Length), "cut" (the full Content-Length announced, half of the bytes sent, then the
// connection dropped) or {cutAt: bytes}.

import { createReadStream } from 'node:fs'
import { readFile, stat } from 'node:fs/promises'
import { basename } from 'node:path'

export const PLATFORM_KEY = 'linux-x86_64'

export default function register(service) {
  const updater = { manifest: null, files: new Map() }
  service.state.updater = updater

  service.updater = {
    manifestUrl: `${service.origin}/releases/latest/latest.json`,
    /** Offers a release: the archive on disk and its signature text; answers the manifest served. */
    publish({ version, notes = `Kelvane ${version}`, pubDate = new Date().toISOString(), archive, signature, name }) {
      const fileName = name ?? basename(archive)
      updater.files.set(fileName, archive)
      updater.manifest = {
        version,
        notes,
        pub_date: pubDate,
        platforms: {
          [PLATFORM_KEY]: {
            url: `${service.origin}/releases/download/${encodeURIComponent(fileName)}`,
            signature: Buffer.from(signature).toString('base64'),
          },
        },
      }
      return updater.manifest
    },
    /** Serves a manifest as given (for manifests the program must refuse). */
    setManifest(manifest) {
      updater.manifest = manifest
    },
  }

  service.route('GET', '/releases/latest/latest.json', async () => {
    if (updater.manifest === null) return { status: 404, json: { message: 'No release published.' } }
    return { status: 200, json: updater.manifest }
  })

  service.route('GET', '/releases/download/:name', async (req) => {
    const path = updater.files.get(req.params.name)
    if (path === undefined) return { status: 404, json: { message: 'No such file.' } }
    const size = (await stat(path)).size
    const mode = service.mode('updater-download')
    const headers = { 'content-type': 'application/gzip' }
    if (mode === 'cut' || (typeof mode === 'object' && mode !== null && 'cutAt' in mode)) {
      const cutAt = mode === 'cut' ? Math.floor(size / 2) : Math.min(mode.cutAt, size)
      const bytes = (await readFile(path)).subarray(0, cutAt)
      return {
        status: 200,
        headers: { ...headers, 'content-length': size },
        stream: (response) =>
          new Promise((resolve) => {
            response.write(bytes, () => {
              // Ends the connection mid-body, as a dropped network would.
              response.socket?.destroy()
              resolve()
            })
          }),
      }
    }
    if (mode !== 'no-length') headers['content-length'] = size
    return {
      status: 200,
      headers,
      stream: (response) =>
        new Promise((resolve, reject) => {
          const source = createReadStream(path)
          source.on('error', reject)
          response.on('finish', resolve)
          response.on('close', resolve)
          source.pipe(response)
        }),
    }
  })

  service.route('GET', '/download', async () => ({
    status: 200,
    headers: { 'content-type': 'text/html; charset=utf-8' },
    body: '<!doctype html><title>Download Kelvane</title><h1>Download Kelvane</h1>',
  }))
}
