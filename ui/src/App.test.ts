// @vitest-environment happy-dom
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, test, vi } from 'vitest'
import { FakeShell, json, type FakeReply } from './testing/fakeShell'
import { loadPageModulesOnce } from './testing/pageModules'

loadPageModulesOnce()

// The Start view shown at "/start" registers itself with remote control and may report outcomes.
vi.mock('./remote/remoteControl', () => ({
  startRemoteControl: vi.fn(),
  stopRemoteControl: vi.fn(),
  setStartViewHandle: vi.fn(),
  logRemoteOutcome: vi.fn(),
  notifyDesktop: vi.fn(async () => {}),
}))

let shell: FakeShell

beforeEach(() => {
  vi.resetModules()
  vi.restoreAllMocks()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  shell = new FakeShell().install()
  window.location.hash = ''
})

async function mountApp() {
  const pinia = createPinia()
  setActivePinia(pinia)
  const App = (await import('./App.vue')).default
  const { router } = await import('./app/router')
  const remote = await import('./remote/remoteControl')
  const updates = await import('./stores/updates')
  const { liveBusy } = await import('./stores/live')
  const { useUserStore } = await import('./stores/user')
  vi.mocked(remote.startRemoteControl).mockClear()
  vi.mocked(remote.stopRemoteControl).mockClear()
  const wrapper = mount(App, { global: { plugins: [pinia, router] }, attachTo: document.body })
  return { wrapper, router, remote, ...updates, liveBusy, user: useUserStore() }
}

function storeSession() {
  shell.files.set('auth.json', { name: 'Streamer', userId: 5, sessionHash: FakeShell.sealed('tok') })
}

describe('App start', () => {
  test('a stored session: "Loading…" until the check answers, then /start, the sign-in never shown', async () => {
    storeSession()
    let answer!: (reply: FakeReply) => void
    shell.http = () => new Promise((resolve) => (answer = resolve))
    const { wrapper, router, remote } = await mountApp()
    await flushPromises()
    expect(wrapper.get('.app-loading').text()).toBe('Loading…')
    expect(wrapper.find('.login').exists()).toBe(false)

    answer(json(200, { id: 5 }))
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/start')
    expect(wrapper.find('.app-loading').exists()).toBe(false)
    expect(wrapper.find('.login').exists()).toBe(false)
    expect(wrapper.find('.start').exists()).toBe(true)
    expect(remote.startRemoteControl).toHaveBeenCalledTimes(1)
    wrapper.unmount()
  })

  test('no stored session at "/": the sign-in shows and remote control stays stopped', async () => {
    const { wrapper, router, remote } = await mountApp()
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/login')
    expect(wrapper.find('.login').exists()).toBe(true)
    expect(remote.startRemoteControl).not.toHaveBeenCalled()
    expect(remote.stopRemoteControl).toHaveBeenCalled()
    wrapper.unmount()
  })

  test('update checks start before the stores load; unmounting stops them and remote control', async () => {
    const { wrapper, remote } = await mountApp()
    await flushPromises()
    expect(shell.calls.indexOf('updater|check')).toBeLessThan(shell.calls.indexOf('store|load'))
    expect(shell.listenerCount('window-focus-changed')).toBe(1)
    vi.mocked(remote.stopRemoteControl).mockClear()
    wrapper.unmount()
    expect(shell.listenerCount('window-focus-changed')).toBe(0)
    expect(remote.stopRemoteControl).toHaveBeenCalledTimes(1)
  })

  test('a settings file that cannot be read still lets the route be put right', async () => {
    storeSession()
    shell.http = () => json(200, {})
    shell.unreadableFiles.add('settings.json')
    shell.folders = { video: new Error('none'), home: new Error('none') }
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { wrapper, router } = await mountApp()
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/start')
    wrapper.unmount()
  })
})

describe('remote control while signed in', () => {
  test('starts on sign-in with hooks, stops on sign-out', async () => {
    storeSession()
    shell.http = () => json(200, {})
    const { wrapper, router, remote, user } = await mountApp()
    await flushPromises()
    const hooks = vi.mocked(remote.startRemoteControl).mock.calls[0][0]

    await router.push('/editor')
    await hooks.openStartView()
    expect(router.currentRoute.value.path).toBe('/start')
    const pushes = vi.spyOn(router, 'push')
    await hooks.openStartView()
    expect(pushes).not.toHaveBeenCalled()

    vi.mocked(remote.stopRemoteControl).mockClear()
    await hooks.onUnauthorized()
    await flushPromises()
    expect(user.isLoggedIn).toBe(false)
    expect(shell.files.get('auth.json')).toEqual({})
    expect(router.currentRoute.value.path).toBe('/login')
    expect(remote.stopRemoteControl).toHaveBeenCalledTimes(1)

    await user.login('Streamer', 'tok2', 5)
    await flushPromises()
    expect(remote.startRemoteControl).toHaveBeenCalledTimes(2)
    wrapper.unmount()
  })
})

describe('the update banner', () => {
  test('offers an update, hides while live, unsupported or dismissed, and comes back for a new version', async () => {
    shell.updates = [{ version: '0.8.0', events: [] }]
    const { wrapper, updateState, liveBusy } = await mountApp()
    await flushPromises()
    const banner = () => wrapper.find('.app-banner')
    expect(banner().text()).toContain('Kelvane 0.8.0 is available.')
    expect(banner().get('.app-banner-install').text()).toBe('Update & restart')
    expect(banner().get('.app-banner-dismiss').text()).toBe('✕')

    liveBusy.value = true
    await flushPromises()
    expect(banner().exists()).toBe(false)
    liveBusy.value = false
    await flushPromises()
    expect(banner().exists()).toBe(true)

    updateState.updating = true
    await flushPromises()
    expect(banner().get('.app-banner-install').text()).toBe('Updating…')
    expect(banner().get('.app-banner-install').attributes('disabled')).toBeDefined()
    updateState.updating = false

    await banner().get('.app-banner-dismiss').trigger('click')
    expect(banner().exists()).toBe(false)
    expect(updateState.dismissedVersion).toBe('0.8.0')

    updateState.availableUpdate = { version: '0.9.0' }
    await flushPromises()
    expect(banner().text()).toContain('Kelvane 0.9.0 is available.')

    updateState.unsupportedMessage = 'Too old'
    await flushPromises()
    expect(banner().exists()).toBe(false)
    wrapper.unmount()
  })

  test('"Update & restart" installs the offered update', async () => {
    shell.updates = [{ version: '0.8.0', events: [{ event: 'Finished' }] }]
    const { wrapper } = await mountApp()
    await flushPromises()
    await wrapper.get('.app-banner-install').trigger('click')
    await flushPromises()
    expect(shell.calls).toContain('updater|download_and_install')
    expect(shell.restarts).toBe(1)
    wrapper.unmount()
  })
})
