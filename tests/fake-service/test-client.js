// A small HTTPS client for the fake service's own tests: real requests over loopback that trust only the
// service's test CA.

import { readFileSync } from 'node:fs'
import { request } from 'node:https'

/**
 * @param {{origin: string, caFile: string}} service
 * @param {string} method
 * @param {string} path
 * @param {{json?: unknown, token?: string, body?: Buffer | string, headers?: object, ca?: Buffer | null}} [options]
 * @returns {Promise<{status: number, headers: object, body: Buffer, text: string, json: any}>}
 */
export function call(service, method, path, options = {}) {
  const headers = { accept: 'application/json', ...options.headers }
  let body = options.body
  if (options.json !== undefined) {
    body = JSON.stringify(options.json)
    headers['content-type'] = 'application/json'
  }
  if (body !== undefined) headers['content-length'] = Buffer.byteLength(body)
  if (options.token !== undefined) headers.authorization = `Bearer ${options.token}`
  const ca = options.ca === undefined ? readFileSync(service.caFile) : options.ca
  return new Promise((resolve, reject) => {
    const outgoing = request(
      new URL(path, service.origin),
      { method, headers, ...(ca === null ? {} : { ca }) },
      (response) => {
        const chunks = []
        response.on('data', (chunk) => chunks.push(chunk))
        response.on('error', reject)
        response.on('aborted', () => reject(new Error('response aborted')))
        response.on('end', () => {
          if (!response.complete) {
            reject(new Error('response ended before its announced length'))
            return
          }
          const bytes = Buffer.concat(chunks)
          const text = bytes.toString('utf8')
          let json = null
          try {
            json = JSON.parse(text)
          } catch {
            json = null
          }
          resolve({ status: response.statusCode, headers: response.headers, body: bytes, text, json })
        })
      },
    )
    outgoing.on('error', reject)
    outgoing.end(body)
  })
}

/** A multipart/form-data body laid out as libcurl lays out a form: the file part first, then text fields. */
export function formBody(fields, boundary = '------------------------kelvaneTestBoundary01') {
  const pieces = []
  for (const field of fields) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${field.name}"`
    if (field.filename !== undefined) head += `; filename="${field.filename}"`
    head += '\r\n'
    if (field.contentType !== undefined) head += `Content-Type: ${field.contentType}\r\n`
    pieces.push(Buffer.from(`${head}\r\n`), Buffer.isBuffer(field.value) ? field.value : Buffer.from(field.value), Buffer.from('\r\n'))
  }
  pieces.push(Buffer.from(`--${boundary}--\r\n`))
  return { body: Buffer.concat(pieces), contentType: `multipart/form-data; boundary=${boundary}` }
}
