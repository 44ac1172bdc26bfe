import { readFileSync } from 'node:fs'
import { afterAll, beforeAll, beforeEach, describe, expect, test } from 'vitest'
import { startService } from './service.js'
import { call, formBody } from './test-client.js'

describe('the auto-post interface', () => {
  let service
  let token
  const clip = Buffer.from([0, 0, 0, 0x18, 0x66, 0x74, 0x79, 0x70, 13, 10, 13, 10, 45, 45, 0xff, 0x00])

  beforeAll(async () => {
    service = await startService({ mediaServer: false, areas: ['autopost'] })
    token = service.users[0].token
  })

  beforeEach(() => {
    for (const mode of ['autopost-submit', 'autopost-outcome', 'autopost-steps']) service.setMode(mode, null)
  })

  afterAll(async () => {
    await service?.stop()
  })

  // The form as the program's upload sends it: the clip first, then the details, lists as repeated "name[]".
  function upload({ services = ['youtube', 'tiktok'], title = 'Best (2)', file = clip, extra = [] } = {}) {
    const fields = [
      { name: 'video', filename: 'Best (2).mp4', contentType: 'video/mp4', value: file },
      { name: 'title', value: title },
      { name: 'description', value: 'línea 1\r\nline 2' },
      { name: 'privacy', value: 'unlisted' },
      { name: 'tags[]', value: 'one' },
      { name: 'tags[]', value: 'two words' },
      ...services.map((value) => ({ name: 'services[]', value })),
      ...extra,
    ]
    const form = formBody(fields)
    return call(service, 'POST', '/api/autopost/posts', { token, body: form.body, headers: { 'content-type': form.contentType } })
  }

  const poll = (id) => call(service, 'GET', `/api/autopost/posts/${id}`, { token })

  test('settings and provider status need the token and carry the page keys', async () => {
    expect((await call(service, 'GET', '/api/autopost/settings')).status).toBe(401)
    const settings = await call(service, 'GET', '/api/autopost/settings', { token })
    expect(settings.json).toEqual({ default_services: ['youtube'], default_privacy: 'private' })
    const status = await call(service, 'GET', '/api/autopost/status', { token })
    expect(Object.keys(status.json.providers)).toEqual(['youtube', 'tiktok', 'instagram'])
    expect(status.json.providers.youtube).toEqual({ connected: true, connect_url: null })
    expect(status.json.providers.instagram).toEqual({ connected: false, connect_url: `${service.origin}/connect/instagram` })
  })

  test('an upload is kept byte for byte with its fields, then steps queued, processing, done', async () => {
    const reply = await upload()
    expect(reply.status).toBe(202)
    const post = service.autopost.post(reply.json.post_id)
    expect(post.fields).toEqual({
      title: 'Best (2)',
      description: 'línea 1\r\nline 2',
      privacy: 'unlisted',
      publish_at: null,
      tags: ['one', 'two words'],
      services: ['youtube', 'tiktok'],
    })
    expect(post.file).toMatchObject({ name: 'Best (2).mp4', contentType: 'video/mp4', size: clip.length })
    expect(readFileSync(post.file.path).equals(clip)).toBe(true)
    const states = []
    for (let round = 0; round < 3; round += 1) states.push((await poll(reply.json.post_id)).json)
    expect(states.map((s) => s.state)).toEqual(['queued', 'processing', 'done'])
    expect(states[2].targets).toEqual([
      { service: 'youtube', remote_url: `${service.origin}/watch/youtube/${post.id}`, error: null },
      { service: 'tiktok', remote_url: `${service.origin}/watch/tiktok/${post.id}`, error: null },
    ])
  })

  test.each([
    ['failed', 'failed', [true, true]],
    ['first-target-failed', 'done', [true, false]],
  ])('outcome mode %s ends %s', async (mode, state, failing) => {
    service.setMode('autopost-outcome', mode)
    service.setMode('autopost-steps', 0)
    const { json } = await upload()
    const final = (await poll(json.post_id)).json
    expect(final.state).toBe(state)
    expect(final.targets.map((t) => t.error !== null)).toEqual(failing)
    expect(final.targets.map((t) => t.remote_url !== null)).toEqual(failing.map((f) => !f))
  })

  test('services that are not connected are named in a 409', async () => {
    const missing = await upload({ services: ['youtube', 'instagram'] })
    expect([missing.status, missing.json.missing]).toEqual([409, [{ provider: 'instagram' }]])
    service.autopost.setConnected('instagram', true)
    expect((await upload({ services: ['instagram'] })).status).toBe(202)
    service.autopost.setConnected('instagram', false)
    service.setMode('autopost-submit', 'not-connected')
    const forced = await upload({ services: ['tiktok', 'youtube'] })
    expect([forced.status, forced.json.missing]).toEqual([409, [{ provider: 'tiktok' }, { provider: 'youtube' }]])
  })

  test.each([
    ['no title', { title: '' }, 422],
    ['a title over 100 characters', { title: 't'.repeat(101) }, 422],
    ['an empty file', { file: Buffer.alloc(0) }, 422],
    ['an unknown service', { services: ['myspace'] }, 422],
  ])('an upload with %s is refused', async (_name, options, status) => {
    expect((await upload(options)).status).toBe(status)
  })

  test('a body that is not a form, no token, and a post of nobody are refused', async () => {
    const notForm = await call(service, 'POST', '/api/autopost/posts', { token, json: { title: 'x' } })
    expect(notForm.status).toBe(415)
    const cut = formBody([{ name: 'video', filename: 'a.mp4', value: clip }]).body.subarray(0, 60)
    const broken = await call(service, 'POST', '/api/autopost/posts', {
      token,
      body: cut,
      headers: { 'content-type': 'multipart/form-data; boundary=------------------------kelvaneTestBoundary01' },
    })
    expect(broken.status).toBe(400)
    expect((await call(service, 'POST', '/api/autopost/posts', { body: 'x' })).status).toBe(401)
    expect((await poll(999_999)).status).toBe(404)
  })

  test('the file name cannot place the kept file outside the upload folder', async () => {
    const form = formBody([
      { name: 'video', filename: '../../../etc/evil.mp4', contentType: 'video/mp4', value: clip },
      { name: 'title', value: 'x' },
    ])
    const reply = await call(service, 'POST', '/api/autopost/posts', { token, body: form.body, headers: { 'content-type': form.contentType } })
    expect(reply.status).toBe(202)
    const { path } = service.autopost.post(reply.json.post_id).file
    expect(path.startsWith(`${service.state.dir}/uploads/`)).toBe(true)
    expect(path.endsWith('-evil.mp4')).toBe(true)
  })
})
