import { afterAll, beforeAll, describe, expect, test } from 'vitest'
import { TEST_USER, startService } from './service.js'
import { call } from './test-client.js'

describe('sign-in and the session check', () => {
  let service

  beforeAll(async () => {
    service = await startService({ mediaServer: false, areas: ['auth'] })
  })

  afterAll(async () => {
    await service?.stop()
  })

  test('the test user signs in and the token it gets opens GET /api/user', async () => {
    const login = await call(service, 'POST', '/api/login', { json: { email: TEST_USER.email, password: TEST_USER.password } })
    expect(login.status).toBe(200)
    expect(login.json.user).toEqual({ id: 1, name: 'Streamer' })
    expect(login.json.access_token).toBe(service.users[0].token)
    const user = await call(service, 'GET', '/api/user', { token: login.json.access_token })
    expect(user.status).toBe(200)
    expect(user.json).toMatchObject({ id: 1, name: 'Streamer' })
  })

  test.each([
    ['a wrong password', { email: TEST_USER.email, password: 'wrong horse' }, 401, { message: 'These credentials do not match our records.' }],
    ['an unknown e-mail', { email: 'nobody@kelvane.test', password: TEST_USER.password }, 401, { message: 'These credentials do not match our records.' }],
    [
      'both fields missing',
      {},
      422,
      {
        message: 'The given data was invalid.',
        errors: {
          email: ['The email field is required.', 'The email must be a valid email address.'],
          password: ['The password field is required.', 'The password must be a string.'],
        },
      },
    ],
    ['an e-mail without @', { email: 'streamer', password: 'x' }, 422, { message: 'The given data was invalid.', errors: { email: ['The email must be a valid email address.'] } }],
  ])('sign-in with %s is refused', async (_name, body, status, reply) => {
    const login = await call(service, 'POST', '/api/login', { json: body })
    expect([login.status, login.json]).toEqual([status, reply])
  })

  test.each([
    ['no token', undefined],
    ['an unknown token', 'kelvane-test-forged'],
  ])('GET /api/user with %s answers 401', async (_name, token) => {
    const reply = await call(service, 'GET', '/api/user', { token })
    expect([reply.status, reply.json]).toEqual([401, { message: 'Unauthenticated.' }])
  })

  test.each([
    ['no-token', 200, { user: { id: 1, name: 'Streamer' } }],
    ['server-error', 500, {}],
  ])('login mode %s', async (mode, status, reply) => {
    service.setMode('login', mode)
    try {
      const login = await call(service, 'POST', '/api/login', { json: { email: TEST_USER.email, password: TEST_USER.password } })
      expect([login.status, login.json]).toEqual([status, reply])
    } finally {
      service.setMode('login', null)
    }
  })
})
