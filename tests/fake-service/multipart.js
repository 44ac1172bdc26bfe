// Reads a multipart/form-data body (as a client's form upload sends it) into its parts.

/**
 * @param {string | undefined} contentType the request's Content-Type header
 * @returns {string | null} the boundary, or null when the type is not multipart/form-data with one
 */
export function formBoundary(contentType) {
  if (typeof contentType !== 'string' || !/^multipart\/form-data\s*;/i.test(contentType)) {
    return null
  }
  const match = /;\s*boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType)
  return match === null ? null : (match[1] ?? match[2])
}

function headerParameter(value, name) {
  const match = new RegExp(`;\\s*${name}="((?:[^"\\\\]|\\\\.)*)"|;\\s*${name}=([^;\\s]+)`, 'i').exec(value)
  if (match === null) return null
  return match[1] !== undefined ? match[1].replace(/\\(.)/g, '$1') : match[2]
}

/**
 * Splits a form body into parts. Throws an Error with a readable text when the body is not a well-formed form.
 * @param {Buffer} body
 * @param {string} boundary
 * @returns {{name: string, filename: string | null, contentType: string | null, headers: object, data: Buffer}[]}
 */
export function parseMultipart(body, boundary) {
  const delimiter = Buffer.from(`--${boundary}`)
  const parts = []
  let at = body.indexOf(delimiter)
  if (at < 0) throw new Error('form body has no boundary line')
  for (let guard = 0; guard < 100_000; guard += 1) {
    at += delimiter.length
    if (body.subarray(at, at + 2).toString() === '--') return parts
    if (body.subarray(at, at + 2).toString() !== '\r\n') throw new Error('form boundary not followed by a line break')
    at += 2
    const headEnd = body.indexOf('\r\n\r\n', at)
    if (headEnd < 0) throw new Error('form part without the end of its headers')
    const headers = {}
    for (const line of body.subarray(at, headEnd).toString('utf8').split('\r\n')) {
      const colon = line.indexOf(':')
      if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim()
    }
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delimiter]), headEnd + 4)
    if (next < 0) throw new Error('form part without a closing boundary')
    const disposition = headers['content-disposition'] ?? ''
    const name = headerParameter(disposition, 'name')
    if (name === null) throw new Error('form part without a name')
    parts.push({
      name,
      filename: headerParameter(disposition, 'filename'),
      contentType: headers['content-type'] ?? null,
      headers,
      data: body.subarray(headEnd + 4, next),
    })
    at = next + 2
  }
  throw new Error('form body has too many parts')
}
