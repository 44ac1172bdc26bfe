import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import type { ApiResponse } from '../../api/client'
import {
  FOLLOW_INTERVAL_MS, FOLLOW_ROUNDS, clipBaseName, clipOutputName, followPost, mayPost, postTitle, readUploadAnswer,
  rejectionText, splitTags, type PostForm,
} from './postFlow'

function reply(status: number, body: unknown): ApiResponse {
  return {
    status,
    ok: status >= 200 && status < 300,
    json: async () => (typeof body === 'string' ? JSON.parse(body) : body),
  } as unknown as ApiResponse
}

describe('what a post sends', () => {
  test.each([
    { name: 'pieces between commas, spaces and empty pieces', text: ' a, ,b ,,  c ,', tags: ['a', 'b', 'c'] },
    { name: 'an empty text', text: '', tags: [] },
    { name: 'only commas and blanks', text: ' , ,, ', tags: [] },
    { name: 'inner blanks kept', text: 'speed run, clip', tags: ['speed run', 'clip'] },
    {
      name: '35 tags',
      text: Array.from({ length: 35 }, (_, i) => `t${i + 1}`).join(','),
      tags: Array.from({ length: 30 }, (_, i) => `t${i + 1}`),
    },
  ])('tags of $name', ({ text, tags }) => {
    expect(splitTags(text)).toEqual(tags)
  })

  test('three clips titled Best are Best (1), Best (2), Best (3); a single clip is Best', () => {
    expect([1, 2, 3].map((n) => postTitle('Best', n, 3))).toEqual(['Best (1)', 'Best (2)', 'Best (3)'])
    expect(postTitle('Best', 1, 1)).toBe('Best')
  })

  test.each([
    ['Match.final.mp4', 'Match.final'],
    ['.mp4', 'clip'],
    ['', 'clip'],
    ['session', 'session'],
  ])('the clips of %s are named after %s', (fileName, base) => {
    expect(clipBaseName(fileName)).toBe(base)
  })

  test('an output name carries the base, the position and the milliseconds', () => {
    expect(clipOutputName('Match.final', 1, 1765880000123)).toBe('Match.final_clip1_1765880000123.mp4')
    expect(clipOutputName('clip', 12, 5)).toBe('clip_clip12_5.mp4')
  })
})

describe('who may post', () => {
  const connected = { providers: { youtube: { connected: true, connect_url: null }, tiktok: { connected: false, connect_url: 'https://x.test/c' } } }
  const form = (change: Partial<PostForm>): PostForm => ({ title: 'Best', description: '', tags: '', privacy: 'private', services: ['youtube'], ...change })

  test.each([
    { name: 'a titled post to a connected service', form: form({}), connection: connected, posting: false, may: true },
    { name: 'while posting', form: form({}), connection: connected, posting: true, may: false },
    { name: 'a blank title', form: form({ title: '   ' }), connection: connected, posting: false, may: false },
    { name: 'a title of 100 characters', form: form({ title: 'x'.repeat(100) }), connection: connected, posting: false, may: true },
    { name: 'a title of 101 characters', form: form({ title: 'x'.repeat(101) }), connection: connected, posting: false, may: false },
    { name: 'no service', form: form({ services: [] }), connection: connected, posting: false, may: false },
    { name: 'a service not connected', form: form({ services: ['youtube', 'tiktok'] }), connection: connected, posting: false, may: false },
    { name: 'a service the state does not know', form: form({ services: ['instagram'] }), connection: connected, posting: false, may: false },
    { name: 'no connection state yet', form: form({}), connection: null, posting: false, may: false },
  ])('$name', ({ form, connection, posting, may }) => {
    expect(mayPost(form, connection, posting)).toBe(may)
  })
})

describe('the upload answer', () => {
  test.each([
    { name: '202 with a post id', status: 202, body: { post_id: 'p1' }, outcome: { postId: 'p1' } },
    { name: '202 with a numeric post id', status: 202, body: { post_id: 41 }, outcome: { postId: '41' } },
    { name: '202 without a post id', status: 202, body: {}, outcome: { failed: 'Upload rejected (202)' } },
    {
      name: '409 naming two services',
      status: 409,
      body: { missing: [{ provider: 'tiktok' }, { provider: 'instagram' }] },
      outcome: { failed: 'Not connected: tiktok, instagram' },
    },
    { name: '409 without missing', status: 409, body: { message: 'nope' }, outcome: { failed: 'Not connected: service' } },
    { name: '409 with an empty list', status: 409, body: { missing: [] }, outcome: { failed: 'Not connected: service' } },
    { name: '500 without a message', status: 500, body: { raw: '' }, outcome: { failed: 'Upload rejected (500)' } },
    { name: '413 with a message', status: 413, body: { message: 'File too large' }, outcome: { failed: 'File too large' } },
    { name: '200 with a post id', status: 200, body: { post_id: 'p2' }, outcome: { failed: 'Upload rejected (200)' } },
    { name: 'a body that is not an object', status: 502, body: null, outcome: { failed: 'Upload rejected (502)' } },
  ])('$name', ({ status, body, outcome }) => {
    expect(readUploadAnswer({ status, body })).toEqual(outcome)
  })

  test.each([
    [new Error('Failed to read clip x: No such file'), 'Failed to read clip x: No such file'],
    ['Upload request failed: refused', 'Upload request failed: refused'],
    [{ message: 'an object' }, 'an object'],
    [42, '42'],
  ])('a rejection %s reads as %s', (reason, text) => {
    expect(rejectionText(reason)).toBe(text)
  })
})

describe('following a post', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

  test('published with the url of the first target that has one', async () => {
    const answers = [
      reply(200, { state: 'queued', targets: [] }),
      reply(503, { message: 'busy' }),
      reply(200, '{not json'),
      reply(200, { state: 'done', targets: [{ error: 'tiktok refused' }, { remote_url: 'https://youtube.test/shorts/abc' }] }),
    ]
    const request = vi.fn(async (path: string) => {
      expect(path).toBe('autopost/posts/p%2F1')
      return answers.shift()!
    })
    const result = followPost('p/1', { request, sleep })
    await vi.advanceTimersByTimeAsync(FOLLOW_INTERVAL_MS * 3)
    expect(request).toHaveBeenCalledTimes(3)
    await vi.advanceTimersByTimeAsync(FOLLOW_INTERVAL_MS)
    expect(await result).toEqual({ phase: 'done', percent: 1, message: 'Published', url: 'https://youtube.test/shorts/abc' })
  })

  test.each([
    { name: 'a target error', targets: [{ remote_url: null, error: null }, { error: 'Quota exceeded' }], message: 'Quota exceeded' },
    { name: 'no target error', targets: [{ error: '' }], message: 'Server processing failed' },
    { name: 'no targets', targets: undefined, message: 'Server processing failed' },
  ])('failed with $name', async ({ targets, message }) => {
    const result = followPost('p', { request: async () => reply(200, { state: 'failed', targets }), sleep })
    await vi.advanceTimersByTimeAsync(FOLLOW_INTERVAL_MS)
    expect(await result).toEqual({ phase: 'failed', percent: 1, message })
  })

  test('a post still processing after 120 rounds times out, and a network failure only ends its round', async () => {
    let calls = 0
    const request = vi.fn(async () => {
      calls++
      if (calls % 2 === 0) throw new Error('no connection')
      return reply(200, { state: 'processing' })
    })
    let settled = false
    const result = followPost('p', { request, sleep }).finally(() => (settled = true))
    await vi.advanceTimersByTimeAsync(FOLLOW_INTERVAL_MS * (FOLLOW_ROUNDS - 1))
    expect(settled).toBe(false)
    await vi.advanceTimersByTimeAsync(FOLLOW_INTERVAL_MS)
    expect(await result).toEqual({ phase: 'failed', percent: 1, message: 'Timed out waiting for server' })
    expect(request).toHaveBeenCalledTimes(FOLLOW_ROUNDS)
  })

  test('each round waits before it asks', async () => {
    const request = vi.fn(async () => reply(200, { state: 'done', targets: [] }))
    const result = followPost('p', { request, sleep })
    await vi.advanceTimersByTimeAsync(FOLLOW_INTERVAL_MS - 1)
    expect(request).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(await result).toEqual({ phase: 'done', percent: 1, message: 'Published' })
  })
})
