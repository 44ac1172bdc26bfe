// @vitest-environment happy-dom
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, test, vi } from 'vitest'
import { FakeShell, json, type FakeReply } from '../testing/fakeShell'
import { fieldErrorsText } from './signIn'
import { loadPageModulesOnce } from '../testing/pageModules'

loadPageModulesOnce()

let shell: FakeShell
let warnings: unknown[][]

beforeEach(() => {
  vi.resetModules()
  vi.restoreAllMocks()
  setActivePinia(createPinia())
  shell = new FakeShell().install()
  window.location.hash = ''
  warnings = []
  vi.spyOn(console, 'warn').mockImplementation((...parts) => void warnings.push(parts))
})

async function mountLogin() {
  const { router } = await import('../app/router')
  const { useUserStore } = await import('../stores/user')
  const { updateState } = await import('../stores/updates')
  const Login = (await import('./Login.vue')).default
  await router.push('/login')
  const wrapper = mount(Login, { global: { plugins: [router] } })
  const user = useUserStore()
  async function submit(email: string, password: string) {
    await wrapper.get('input[type=email]').setValue(email)
    await wrapper.get('input[type=password]').setValue(password)
    await wrapper.get('form').trigger('submit')
    await flushPromises()
  }
  // The messages as shown, one element a line.
  const errorText = () => wrapper.findAll('.login-error .login-error-line').map((line) => line.text()).join('\n')
  return { wrapper, router, user, updateState, submit, errorText }
}

describe('field errors', () => {
  test.each([
    { errors: { email: ['Email taken', 'Too long'], password: ['Too short', 'No digit'] }, text: 'Email taken\nToo short' },
    { errors: { password: ['Only one'] }, text: 'Only one' },
    { errors: { email: 'A bare text' }, text: 'A bare text' },
    { errors: { email: [], password: ['Second'] }, text: 'Second' },
    { errors: {}, text: null },
    { errors: ['not', 'an object'], text: null },
    { errors: null, text: null },
  ])('$errors', ({ errors, text }) => {
    expect(fieldErrorsText(errors)).toBe(text)
  })
})

describe('the sign-in screen', () => {
  test('shows the logo, the two fields, the button and an empty error', async () => {
    const { wrapper, errorText } = await mountLogin()
    expect(wrapper.get('img').attributes('alt')).toBe('logo')
    expect(wrapper.get('input[type=email]').attributes('placeholder')).toBe('Login')
    expect(wrapper.get('input[type=password]').attributes('placeholder')).toBe('Password')
    expect(wrapper.get('button[type=submit]').text()).toBe('Login')
    expect(errorText()).toBe('')
  })

  test.each([
    ['', 'pw'],
    ['streamer@kelvane.test', ''],
  ])('an empty field (%j, %j) sends nothing', async (email, password) => {
    const { submit } = await mountLogin()
    await submit(email, password)
    expect(shell.requests).toEqual([])
  })

  test.each<{ name: string; reply: FakeReply | 'network'; error: string; warned: boolean }>([
    {
      name: 'field errors, first message of each field',
      reply: json(422, { errors: { email: ['The email is invalid.', 'x'], password: ['The password is too short.', 'y'] }, message: 'ignored' }),
      error: 'The email is invalid.\nThe password is too short.',
      warned: false,
    },
    { name: 'the service message', reply: json(401, { message: 'Invalid credentials' }), error: 'Invalid credentials', warned: true },
    { name: 'OK without access_token', reply: json(200, { user: { id: 1, name: 'S' } }), error: 'Login failed (200)', warned: true },
    { name: 'OK without access_token but with a message', reply: json(200, { user: { id: 1 }, message: 'Try later' }), error: 'Try later', warned: true },
    { name: 'OK without user', reply: json(200, { access_token: 'tok' }), error: 'Login failed (200)', warned: true },
    { name: 'not JSON', reply: { status: 502, body: '<html>Bad gateway</html>' }, error: 'Login failed (502)', warned: true },
    { name: 'an empty message', reply: json(500, { message: '' }), error: 'Login failed (500)', warned: true },
    { name: 'no connection', reply: 'network', error: 'error sending request: Connection refused', warned: false },
  ])('$name', async ({ reply, error, warned }) => {
    shell.http = () => {
      if (reply === 'network') throw 'error sending request: Connection refused'
      return reply
    }
    const { submit, errorText, router, user } = await mountLogin()
    await submit('streamer@kelvane.test', 'wrong')
    expect(shell.requests.map((r) => [r.method, r.url, r.body, r.headers.Authorization])).toEqual([
      ['POST', 'https://svc.test:8443/api/login', '{"email":"streamer@kelvane.test","password":"wrong"}', undefined],
    ])
    expect(errorText()).toBe(error)
    expect(router.currentRoute.value.path).toBe('/login')
    expect(user.isLoggedIn).toBe(false)
    expect(shell.files.has('auth.json')).toBe(false)
    expect(warnings.some((w) => w[0] === '[login] unexpected response')).toBe(warned)
  })

  test('a 426 leaves no error and the page on the update-required screen', async () => {
    shell.http = () => json(426, { message: 'Update to sign in.' })
    const { submit, errorText, router, updateState } = await mountLogin()
    await submit('streamer@kelvane.test', 'correct horse')
    expect(errorText()).toBe('')
    expect(router.currentRoute.value.path).toBe('/update-required')
    expect(updateState.unsupportedMessage).toBe('Update to sign in.')
  })

  test('success signs in, refreshes the id, stores the session and goes to /start', async () => {
    shell.http = (request) =>
      request.url.endsWith('/api/login')
        ? json(200, { user: { id: 12, name: 'Streamer' }, access_token: 'tok-good' })
        : json(200, { id: 13 })
    const { submit, errorText, router, user } = await mountLogin()
    await submit('streamer@kelvane.test', 'correct horse')
    expect(errorText()).toBe('')
    expect(router.currentRoute.value.path).toBe('/start')
    expect([user.isLoggedIn, user.name, user.sessionHash, user.userId]).toEqual([true, 'Streamer', 'tok-good', 13])
    expect(shell.requests.map((r) => [r.url, r.headers.Authorization])).toEqual([
      ['https://svc.test:8443/api/login', undefined],
      ['https://svc.test:8443/api/user', 'Bearer tok-good'],
    ])
    expect(shell.files.get('auth.json')).toEqual({ name: 'Streamer', userId: 12, sessionHash: FakeShell.sealed('tok-good') })
  })

  test('a failed store write shows its message', async () => {
    shell.http = () => json(200, { user: { id: 12, name: 'Streamer' }, access_token: 'tok-good' })
    shell.failures.set('store|save', 'disk full')
    const { submit, errorText } = await mountLogin()
    await submit('streamer@kelvane.test', 'correct horse')
    expect(errorText()).toBe('disk full')
  })

  test('the error clears on the next submit, the button stays usable and each submit sends its own request', async () => {
    let release: (() => void) | null = null
    shell.http = () => json(401, { message: 'Invalid credentials' })
    const { wrapper, submit, errorText } = await mountLogin()
    await submit('streamer@kelvane.test', 'wrong')
    expect(errorText()).toBe('Invalid credentials')

    shell.http = () => new Promise((resolve) => (release = () => resolve(json(401, { message: 'Again' }))))
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(errorText()).toBe('')
    expect(wrapper.get('button[type=submit]').attributes('disabled')).toBeUndefined()
    expect(wrapper.get('form').attributes('aria-busy')).toBe('true')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(shell.requests).toHaveLength(3)
    release!()
    await flushPromises()
  })
})
