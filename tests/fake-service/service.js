// A loopback stand-in for the whole service: its REST interface over HTTPS, the release downloads of the
// updater and the media server's signalling socket, all under one throw-away certificate authority.
//
//   const service = await startService()
//   service.origin, service.host, service.caFile, service.sfuWsUrl, service.users[0]
//   service.setMode('chat-send', 'rate-limited'); service.route('GET', '/api/x/:id', async (req) => ({ json }))
//   service.state.requests   // every request seen, in order
//   await service.stop()
//
// The areas of the interface live in routes/<area>.js, each `export default function register(service)`.

import { randomBytes } from 'node:crypto'
import { rm } from 'node:fs/promises'
import { createServer } from 'node:https'
import { startFakeMediaServer } from './media-server.js'
import { makeTestCertificates } from './tls.js'

export const TEST_USER = Object.freeze({ email: 'streamer@kelvane.test', password: 'correct horse', name: 'Streamer' })

export const DEFAULT_AREAS = Object.freeze(['auth', 'chat', 'autopost', 'updater'])

// Bodies above this are refused (413) instead of being held in memory.
const MAX_BODY_BYTES = 512 * 1024 * 1024

const UNSUPPORTED_MESSAGE = 'This version of Kelvane is no longer supported. Please update to continue.'

/** Turns "/api/streams/:producerId/chat" into a matcher that yields the decoded parameters. */
function compilePattern(pattern) {
  const keys = []
  const source = pattern
    .split('/')
    .map((segment) => {
      if (segment.startsWith(':')) {
        keys.push(segment.slice(1))
        return '([^/]+)'
      }
      return segment.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
    })
    .join('/')
  const regex = new RegExp(`^${source}$`)
  return (path) => {
    const match = regex.exec(path)
    if (match === null) return null
    const params = {}
    keys.forEach((key, index) => {
      params[key] = decodeURIComponent(match[index + 1])
    })
    return params
  }
}

function bearerToken(headers) {
  const value = headers.authorization
  if (typeof value !== 'string') return null
  const match = /^Bearer\s+(.+)$/i.exec(value.trim())
  return match === null ? null : match[1]
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = []
    let length = 0
    request.on('data', (chunk) => {
      length += chunk.length
      if (length > MAX_BODY_BYTES) {
        reject(Object.assign(new Error('request body too large'), { status: 413 }))
        request.destroy()
        return
      }
      chunks.push(chunk)
    })
    request.on('end', () => resolve(Buffer.concat(chunks)))
    request.on('error', reject)
  })
}

function parseJsonBody(rawBody, contentType) {
  if (rawBody.length === 0 || typeof contentType !== 'string' || !/\bjson\b/i.test(contentType)) return null
  try {
    return JSON.parse(rawBody.toString('utf8'))
  } catch {
    return null
  }
}

/** A mode value given as a number or as {status, json} becomes the answer it stands for. */
function overrideAnswer(value) {
  if (typeof value === 'number') return { status: value, json: { message: `Forced status ${value}` } }
  return { status: value.status ?? 500, json: value.json, body: value.body, headers: value.headers }
}

/**
 * Starts the fake service on loopback.
 * @param {object} [options]
 * @param {string} [options.host] loopback address to listen on (127.0.0.1)
 * @param {number} [options.port] HTTPS port, 0 for any free one
 * @param {string[]} [options.areas] route modules to load (all of them by default)
 * @param {boolean} [options.mediaServer] start the media server too (true by default)
 * @param {object} [options.transports] the media server's transports
 * @param {(entry: object) => void} [options.onRequest] called with each request's record once it is answered
 * @param {(entry: object) => void} [options.onMediaLog] called with each entry of the media server's log
 */
export async function startService(options = {}) {
  const listenHost = options.host ?? '127.0.0.1'
  const certificates = await makeTestCertificates()
  const routes = []
  const users = [
    { id: 1, ...TEST_USER, token: `kelvane-test-${randomBytes(18).toString('hex')}` },
  ]
  const state = {
    /** Every request, in arrival order: {method, path, query, headers, token, json, bodyLength, status}. */
    requests: [],
    /** Failure modes by name (see setMode and the route modules). */
    modes: {},
    /** The temporary folder of this run: the CA, the server key and whatever the routes keep on disk. */
    dir: certificates.dir,
  }

  const service = {
    host: '',
    origin: '',
    caFile: certificates.caFile,
    sfuWsUrl: '',
    users,
    state,
    mediaServer: null,
    /** Switches a failure mode on (any value but undefined, null and false) or off. */
    setMode(name, value) {
      if (value === undefined || value === null || value === false) {
        delete state.modes[name]
      } else {
        state.modes[name] = value
      }
    },
    mode(name) {
      return state.modes[name]
    },
    /** Adds a route; a later route for the same method and pattern takes the place of the earlier one. */
    route(method, pattern, handler) {
      const upper = method.toUpperCase()
      const existing = routes.findIndex((entry) => entry.method === upper && entry.pattern === pattern)
      const entry = { method: upper, pattern, match: compilePattern(pattern), handler }
      if (existing >= 0) routes[existing] = entry
      else routes.push(entry)
    },
    /** The user whose token the request carries, or null. */
    userFor(req) {
      return req.token === null ? null : (users.find((user) => user.token === req.token) ?? null)
    },
    stop: async () => {},
  }

  async function answer(req) {
    if (req.path.startsWith('/api/')) {
      if (state.modes.unsupported) {
        const message = typeof state.modes.unsupported === 'string' ? state.modes.unsupported : UNSUPPORTED_MESSAGE
        return { status: 426, json: { message } }
      }
      if (state.modes['unsupported-bare']) {
        return { status: 426, body: 'Upgrade Required', headers: { 'content-type': 'text/plain' } }
      }
    }
    let pathMatched = false
    for (const entry of routes) {
      const params = entry.match(req.path)
      if (params === null) continue
      pathMatched = true
      if (entry.method !== req.method) continue
      const forced = state.modes[`${entry.method} ${entry.pattern}`]
      if (forced !== undefined) return overrideAnswer(forced)
      return (await entry.handler({ ...req, params })) ?? { status: 204 }
    }
    return pathMatched
      ? { status: 405, json: { message: 'Method not allowed' } }
      : { status: 404, json: { message: 'Not found' } }
  }

  function send(response, result) {
    const status = result.status ?? 200
    const headers = { ...result.headers }
    if (typeof result.stream === 'function') {
      response.writeHead(status, headers)
      return result.stream(response)
    }
    let body = result.body
    if (result.json !== undefined) {
      body = JSON.stringify(result.json)
      headers['content-type'] ??= 'application/json'
    }
    if (body === undefined || status === 204 || status === 304) {
      response.writeHead(status, headers)
      response.end()
      return undefined
    }
    const bytes = Buffer.isBuffer(body) ? body : Buffer.from(String(body))
    headers['content-length'] = bytes.length
    response.writeHead(status, headers)
    response.end(bytes)
    return undefined
  }

  const server = createServer({ key: certificates.key, cert: certificates.cert }, async (request, response) => {
    const url = new URL(request.url ?? '/', 'https://127.0.0.1')
    const record = {
      method: request.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: { ...request.headers },
      token: bearerToken(request.headers),
      json: null,
      bodyLength: 0,
      status: null,
    }
    state.requests.push(record)
    let result
    try {
      const rawBody = await readBody(request)
      record.bodyLength = rawBody.length
      record.json = parseJsonBody(rawBody, request.headers['content-type'])
      result = await answer({
        method: record.method,
        path: record.path,
        params: {},
        query: record.query,
        headers: record.headers,
        token: record.token,
        json: record.json,
        rawBody,
      })
    } catch (error) {
      result = { status: error.status ?? 500, json: { message: String(error.message ?? error) } }
    }
    record.status = result.status ?? 200
    try {
      await send(response, result)
    } catch (error) {
      response.destroy(error)
    }
    options.onRequest?.(record)
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(options.port ?? 0, listenHost, resolve)
  })
  const port = server.address().port
  service.host = `${listenHost}:${port}`
  service.origin = `https://${listenHost}:${port}`

  for (const area of options.areas ?? DEFAULT_AREAS) {
    const module = await import(`./routes/${area}.js`)
    module.default(service)
  }

  if (options.mediaServer !== false) {
    // The media server takes the same certificate when it can speak TLS; its address says which it speaks.
    service.mediaServer = await startFakeMediaServer({
      host: listenHost,
      token: users[0].token,
      transports: options.transports,
      tls: { key: certificates.key, cert: certificates.cert },
      onLog: options.onMediaLog,
    })
    service.sfuWsUrl = service.mediaServer.url.replace(/\/$/, '')
  }

  service.stop = async () => {
    await service.mediaServer?.close()
    await new Promise((resolve) => {
      server.close(() => resolve())
      server.closeAllConnections()
    })
    await rm(certificates.dir, { recursive: true, force: true })
  }
  return service
}
