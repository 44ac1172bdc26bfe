import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { startService } from './service.js'
import { call } from './test-client.js'

describe('the release downloads', () => {
  let service
  let archive
  const bytes = Buffer.alloc(300_000)

  beforeAll(async () => {
    service = await startService({ mediaServer: false, areas: ['updater'] })
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 7 + (i >> 9)) & 0xff
    archive = join(service.state.dir, 'kelvane-0.7.7.tar.gz')
    writeFileSync(archive, bytes)
  })

  afterAll(async () => {
    await service?.stop()
  })

  const manifestPath = () => new URL(service.updater.manifestUrl).pathname

  test('no manifest until a release is published; then its platform entry names the archive', async () => {
    expect((await call(service, 'GET', manifestPath())).status).toBe(404)
    const signature = 'untrusted comment: signature\nRUQ...\ntrusted comment: t\nabc\n'
    service.updater.publish({ version: '0.7.7', notes: 'Fixes', pubDate: '2026-12-16T10:00:00Z', archive, signature })
    const manifest = await call(service, 'GET', manifestPath())
    expect(manifest.status).toBe(200)
    expect(manifest.json).toEqual({
      version: '0.7.7',
      notes: 'Fixes',
      pub_date: '2026-12-16T10:00:00Z',
      platforms: {
        'linux-x86_64': {
          url: `${service.origin}/releases/download/kelvane-0.7.7.tar.gz`,
          signature: Buffer.from(signature).toString('base64'),
        },
      },
    })
  })

  test('the archive comes whole with its length, or whole without one', async () => {
    const url = new URL(service.state.updater.manifest.platforms['linux-x86_64'].url)
    const whole = await call(service, 'GET', url.pathname)
    expect(whole.headers['content-length']).toBe(String(bytes.length))
    expect(whole.body.equals(bytes)).toBe(true)
    service.setMode('updater-download', 'no-length')
    try {
      const unsized = await call(service, 'GET', url.pathname)
      expect(unsized.headers['content-length']).toBeUndefined()
      expect(unsized.headers['transfer-encoding']).toBe('chunked')
      expect(unsized.body.equals(bytes)).toBe(true)
    } finally {
      service.setMode('updater-download', null)
    }
  })

  test.each([['cut'], [{ cutAt: 1000 }]])('mode %j drops the connection inside the announced length', async (mode) => {
    service.setMode('updater-download', mode)
    try {
      const url = new URL(service.state.updater.manifest.platforms['linux-x86_64'].url)
      await expect(call(service, 'GET', url.pathname)).rejects.toThrow()
    } finally {
      service.setMode('updater-download', null)
    }
  })

  test('an unknown file is 404', async () => {
    expect((await call(service, 'GET', '/releases/download/other.tar.gz')).status).toBe(404)
  })
})
