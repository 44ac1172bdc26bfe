// The auto-post interface: the user's defaults, which platforms are connected, the clip upload (the
// multipart form the program's upload sends) and the processing of a post, which steps through "queued" and
// "processing" to "done" (a remote address per target) or "failed" as it is polled.
//
// State: service.state.autopost = {settings, providers, posts} (posts by id, each with the received fields
// and the file kept on disk under service.state.dir/uploads).
//
// Modes: "autopost-submit" = "not-connected" (409 naming every requested service as missing);
// "autopost-outcome" = "failed" (every target fails) or "first-target-failed" (the first target fails, the
// others publish; the post is "done"); "autopost-steps" = how many polls answer before the outcome (2).

import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { formBoundary, parseMultipart } from '../multipart.js'

export const SERVICE_IDS = Object.freeze(['youtube', 'tiktok', 'instagram'])
const SERVICE_NAMES = { youtube: 'YouTube', tiktok: 'TikTok', instagram: 'Instagram' }

function safeFileName(name) {
  const last = String(name ?? '').split(/[\\/]/).pop() ?? ''
  const cleaned = last.replace(/[^A-Za-z0-9._-]/g, '_').replace(/^\.+/, '')
  return cleaned === '' ? 'upload.bin' : cleaned
}

export default function register(service) {
  const connectUrl = (id) => `${service.origin}/connect/${id}`
  const autopost = {
    settings: { default_services: ['youtube'], default_privacy: 'private' },
    providers: {
      youtube: { connected: true, connect_url: null },
      tiktok: { connected: true, connect_url: null },
      instagram: { connected: false, connect_url: connectUrl('instagram') },
    },
    posts: new Map(),
  }
  service.state.autopost = autopost
  let nextPostId = 500

  service.autopost = {
    /** Marks a platform as connected (or not) for the status call and the upload's check. */
    setConnected(id, connected) {
      autopost.providers[id] = { connected, connect_url: connected ? null : connectUrl(id) }
    },
    post: (id) => autopost.posts.get(Number(id)),
  }

  const signedIn = (req) => service.userFor(req)
  const unauthenticated = { status: 401, json: { message: 'Unauthenticated.' } }

  service.route('GET', '/api/autopost/settings', async (req) => {
    if (signedIn(req) === null) return unauthenticated
    return { status: 200, json: autopost.settings }
  })

  service.route('GET', '/api/autopost/status', async (req) => {
    if (signedIn(req) === null) return unauthenticated
    return { status: 200, json: { providers: autopost.providers } }
  })

  service.route('POST', '/api/autopost/posts', async (req) => {
    const user = signedIn(req)
    if (user === null) return unauthenticated
    const boundary = formBoundary(req.headers['content-type'])
    if (boundary === null) return { status: 415, json: { message: 'Expected a multipart/form-data body.' } }
    let parts
    try {
      parts = parseMultipart(req.rawBody, boundary)
    } catch (error) {
      return { status: 400, json: { message: `Malformed form: ${error.message}` } }
    }
    const text = (name) => {
      const part = parts.find((candidate) => candidate.name === name && candidate.filename === null)
      return part === undefined ? null : part.data.toString('utf8')
    }
    const list = (name) => parts.filter((part) => part.name === name).map((part) => part.data.toString('utf8'))
    const video = parts.find((part) => part.name === 'video' && part.filename !== null)
    const title = text('title')
    const errors = {}
    if (video === undefined || video.data.length === 0) errors.video = ['The video field is required.']
    if (title === null || title.trim() === '') errors.title = ['The title field is required.']
    else if ([...title].length > 100) errors.title = ['The title may not be greater than 100 characters.']
    if (Object.keys(errors).length > 0) return { status: 422, json: { message: 'The given data was invalid.', errors } }

    const requested = list('services[]')
    const services = requested.length > 0 ? requested : autopost.settings.default_services
    const unknown = services.filter((id) => !SERVICE_IDS.includes(id))
    if (unknown.length > 0) return { status: 422, json: { message: `Unknown service: ${unknown.join(', ')}` } }
    const missing =
      service.mode('autopost-submit') === 'not-connected'
        ? services
        : services.filter((id) => autopost.providers[id]?.connected !== true)
    if (missing.length > 0) {
      return {
        status: 409,
        json: { message: 'Connect these services first.', missing: missing.map((provider) => ({ provider })) },
      }
    }

    nextPostId += 1
    const id = nextPostId
    const folder = join(service.state.dir, 'uploads')
    await mkdir(folder, { recursive: true })
    const path = join(folder, `${id}-${safeFileName(video.filename)}`)
    await writeFile(path, video.data)
    const post = {
      id,
      userId: user.id,
      fields: {
        title,
        description: text('description'),
        privacy: text('privacy'),
        publish_at: text('publish_at'),
        tags: list('tags[]'),
        services: list('services[]'),
      },
      file: { name: video.filename, contentType: video.contentType, size: video.data.length, path },
      services,
      outcome: service.mode('autopost-outcome') ?? 'done',
      steps: Number(service.mode('autopost-steps') ?? 2),
      polls: 0,
    }
    autopost.posts.set(id, post)
    return { status: 202, json: { post_id: id, state: 'queued' } }
  })

  service.route('GET', '/api/autopost/posts/:postId', async (req) => {
    const user = signedIn(req)
    if (user === null) return unauthenticated
    const post = autopost.posts.get(Number(req.params.postId))
    if (post === undefined || post.userId !== user.id) return { status: 404, json: { message: 'No such post.' } }
    post.polls += 1
    const pending = post.polls <= post.steps
    const state = pending ? (post.polls === 1 ? 'queued' : 'processing') : post.outcome === 'failed' ? 'failed' : 'done'
    const targets = post.services.map((id, index) => {
      const target = { service: id, remote_url: null, error: null }
      if (pending) return target
      const fails = post.outcome === 'failed' || (post.outcome === 'first-target-failed' && index === 0)
      if (fails) target.error = `${SERVICE_NAMES[id]} rejected the video: upload quota exceeded`
      else target.remote_url = `${service.origin}/watch/${id}/${post.id}`
      return target
    })
    return { status: 200, json: { id: post.id, state, targets } }
  })

  service.route('GET', '/connect/:provider', async (req) => ({
    status: 200,
    headers: { 'content-type': 'text/html; charset=utf-8' },
    body: `<!doctype html><title>Connect</title><p>Connect ${safeFileName(req.params.provider)} to your account.</p>`,
  }))
}
