// @vitest-environment happy-dom
import { flushPromises, mount } from '@vue/test-utils'
import { beforeEach, describe, expect, test, vi } from 'vitest'
import { FakeShell } from '../testing/fakeShell'
import { loadPageModulesOnce } from '../testing/pageModules'

loadPageModulesOnce()

let shell: FakeShell

beforeEach(() => {
  vi.resetModules()
  vi.restoreAllMocks()
  shell = new FakeShell().install()
})

async function mountScreen() {
  const { updateState, markUnsupported } = await import('../stores/updates')
  const UpdateRequired = (await import('./UpdateRequired.vue')).default
  markUnsupported('Kelvane 0.7.6 can no longer go live.')
  return { wrapper: mount(UpdateRequired), updateState }
}

describe('the update-required screen', () => {
  test('shows the logo, the heading, the message and the button', async () => {
    const { wrapper } = await mountScreen()
    expect(wrapper.get('img').attributes('alt')).toBe('logo')
    expect(wrapper.get('h1').text()).toBe('Update required')
    expect(wrapper.get('.update-required-message').text()).toBe('Kelvane 0.7.6 can no longer go live.')
    expect(wrapper.get('button').text()).toBe('Update now')
    expect(wrapper.find('.update-required-progress').exists()).toBe(false)
    expect(wrapper.find('.update-required-status').exists()).toBe(false)
  })

  test('the progress bar shows only while updating with a known fraction, rounded to a whole per cent', async () => {
    const { wrapper, updateState } = await mountScreen()
    updateState.updating = true
    await flushPromises()
    expect(wrapper.get('button').text()).toBe('Updating…')
    expect(wrapper.get('button').attributes('disabled')).toBeDefined()
    expect(wrapper.find('.update-required-progress').exists()).toBe(false)
    updateState.updateProgress = 0.4267
    await flushPromises()
    expect(wrapper.get('.update-required-progress-fill').attributes('style')).toContain('width: 43%')
  })

  test('"Update now" installs; a failure shows in the failure colour', async () => {
    shell.updates = [{ version: '0.8.0', events: [], failure: 'signature does not match' }]
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { wrapper } = await mountScreen()
    await wrapper.get('button').trigger('click')
    await flushPromises()
    const status = wrapper.get('.update-required-status')
    expect(status.text()).toBe('Update failed: signature does not match')
    expect(status.classes()).toContain('failed')
    expect(wrapper.get('button').text()).toBe('Update now')
  })

  test('the download link opens the service download page outside; a failure is logged', async () => {
    const opened: unknown[] = []
    shell.handlers.set('shell|open', ({ path }) => void opened.push(path))
    const { wrapper } = await mountScreen()
    expect(wrapper.get('.update-required-fallback').text()).toBe('Not working? Download the latest version')
    await wrapper.get('a').trigger('click')
    await flushPromises()
    expect(opened).toEqual(['https://svc.test:8443/download'])

    const errors: unknown[][] = []
    vi.spyOn(console, 'error').mockImplementation((...parts) => void errors.push(parts))
    shell.failures.set('shell|open', 'no browser')
    await wrapper.get('a').trigger('click')
    await flushPromises()
    expect(errors).toEqual([['[Updater] Failed to open download page:', 'no browser']])
  })
})
