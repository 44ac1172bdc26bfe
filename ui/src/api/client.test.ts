// @vitest-environment happy-dom
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, test, vi } from 'vitest'
import { FakeShell, json, type FakeReply } from '../testing/fakeShell'
import { loadPageModulesOnce } from '../testing/pageModules'

loadPageModulesOnce()

let shell: FakeShell

// Fresh modules for every test: the version answer and the service settings are kept for the page's life.
async function load() {
  const client = await import('./client')
  const { router } = await import('../app/router')
  const { updateState } = await import('../stores/updates')
  return { ...client, router, updateState }
}

beforeEach(() => {
  vi.resetModules()
  vi.restoreAllMocks()
  setActivePinia(createPinia())
  shell = new FakeShell().install()
  window.location.hash = ''
})

describe('apiRequest', () => {
  test.each([
    {
      name: 'no body and no token: no content type, no authorization',
      body: undefined,
      token: undefined,
      headers: { Accept: 'application/json', 'X-App-Version': '0.7.6' },
      sent: null,
    },
    {
      name: 'an empty object is still a JSON body',
      body: {},
      token: undefined,
      headers: { Accept: 'application/json', 'X-App-Version': '0.7.6', 'Content-Type': 'application/json' },
      sent: '{}',
    },
    {
      name: 'body and token',
      body: { email: 'a@b.test', password: 'pw "quoted"' },
      token: 'tok-1',
      headers: {
        Accept: 'application/json',
        'X-App-Version': '0.7.6',
        'Content-Type': 'application/json',
        Authorization: 'Bearer tok-1',
      },
      sent: '{"email":"a@b.test","password":"pw \\"quoted\\""}',
    },
    {
      name: 'an empty token is no token',
      body: undefined,
      token: '',
      headers: { Accept: 'application/json', 'X-App-Version': '0.7.6' },
      sent: null,
    },
  ])('$name', async ({ body, token, headers, sent }) => {
    const { apiRequest } = await load()
    shell.http = () => json(200, { ok: true })
    const response = await apiRequest('POST', 'autopost/posts/7', body, token)
    expect(response.status).toBe(200)
    expect(shell.requests).toEqual([{ method: 'POST', url: 'https://svc.test:8443/api/autopost/posts/7', headers, body: sent }])
  })

  test('every status comes back to the caller untouched', async () => {
    const { apiRequest, updateState, router } = await load()
    for (const status of [200, 201, 401, 403, 409, 422, 429, 500]) {
      shell.http = () => json(status, { status })
      const response = await apiRequest('GET', 'user')
      expect([response.status, response.ok, await response.json()]).toEqual([status, status < 300, { status }])
    }
    expect(updateState.unsupportedMessage).toBeNull()
    expect(router.currentRoute.value.path).not.toBe('/update-required')
  })

  test.each([
    { name: 'a deletion answered 204 without a body', method: 'DELETE', reply: { status: 204 } },
    { name: 'a failure status whose body is never read', method: 'GET', reply: json(500, { message: 'down' }) },
    { name: 'a success the caller only checks the status of', method: 'POST', reply: json(201, { id: 4 }) },
  ])('the shell lets the request go although the caller never reads the body: $name', async ({ method, reply }) => {
    const { apiRequest } = await load()
    shell.http = () => reply
    const response = await apiRequest(method, 'chat/messages/4', undefined, 'tok')
    expect(response.status).toBe(reply.status)
    await vi.waitFor(() => expect(shell.heldRequests()).toBe(0))
    // A caller that does read it later still gets the whole body.
    expect(await response.text()).toBe(reply.body ?? '')
  })

  test('a request the shell refuses or cannot make rejects with the shell error', async () => {
    const { apiRequest } = await load()
    shell.failures.set('http|fetch_send', 'error sending request: Connection refused')
    await expect(apiRequest('GET', 'user')).rejects.toBe('error sending request: Connection refused')
  })

  test('without the application version every request says 0.0.0, and the shell is asked once', async () => {
    const { apiRequest, getAppVersion } = await load()
    shell.version = new Error('no version')
    shell.http = () => json(200, {})
    await Promise.all([apiRequest('GET', 'a'), apiRequest('GET', 'b'), getAppVersion()])
    await apiRequest('GET', 'c')
    expect(shell.requests.map((r) => r.headers['X-App-Version'])).toEqual(['0.0.0', '0.0.0', '0.0.0'])
    expect(shell.calls.filter((c) => c === 'app|version')).toHaveLength(1)
    expect(await getAppVersion()).toBe('0.0.0')
  })

  test.each<{ name: string; reply: FakeReply; shown: string }>([
    { name: 'with the service message', reply: json(426, { message: 'Kelvane 0.7.6 is too old.' }), shown: 'Kelvane 0.7.6 is too old.' },
    { name: 'without a JSON body', reply: { status: 426, body: '<html>Upgrade</html>' }, shown: 'This version of Kelvane is no longer supported.' },
    { name: 'with JSON but no message', reply: json(426, { error: 'old' }), shown: 'This version of Kelvane is no longer supported.' },
    { name: 'with an empty message', reply: json(426, { message: '' }), shown: 'This version of Kelvane is no longer supported.' },
    { name: 'with a JSON null body', reply: { status: 426, body: 'null' }, shown: 'This version of Kelvane is no longer supported.' },
  ])('426 $name locks the page on /update-required and the caller can still read the body', async ({ reply, shown }) => {
    const { apiRequest, updateState, router } = await load()
    await router.push('/login')
    shell.http = () => reply
    const response = await apiRequest('POST', 'login', { email: 'e', password: 'p' })
    expect(response.status).toBe(426)
    expect(updateState.unsupportedMessage).toBe(shown)
    expect(router.currentRoute.value.path).toBe('/update-required')
    expect(await response.text()).toBe(reply.body)
    // The lock holds for every later navigation.
    await router.push('/login')
    expect(router.currentRoute.value.path).toBe('/update-required')
  })
})

describe('openExternal', () => {
  test('hands the address to the shell and passes its failure on', async () => {
    const { openExternal } = await load()
    let opened: unknown
    shell.handlers.set('shell|open', (args) => void (opened = args.path))
    await openExternal('https://svc.test:8443/download')
    expect(opened).toBe('https://svc.test:8443/download')
    shell.failures.set('shell|open', 'scope refused')
    await expect(openExternal('ftp://x')).rejects.toBe('scope refused')
  })
})
