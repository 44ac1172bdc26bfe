// @vitest-environment happy-dom
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import { beforeEach, describe, expect, test, vi } from 'vitest'
import { guardedPath } from './router'
import { loadPageModulesOnce } from '../testing/pageModules'

loadPageModulesOnce()

describe('the route guard', () => {
  test.each([
    // target, requires sign-in, unsupported, signed in → landing
    ['/start', true, false, false, '/login'],
    ['/start', true, false, true, null],
    ['/editor', true, false, false, '/login'],
    ['/editor', true, false, true, null],
    ['/login', false, false, false, null],
    ['/login', false, false, true, null],
    ['/update-required', false, false, false, null],
    ['/start', true, true, true, '/update-required'],
    ['/start', true, true, false, '/update-required'],
    ['/login', false, true, false, '/update-required'],
    ['/editor', true, true, true, '/update-required'],
    ['/update-required', false, true, false, null],
  ] as const)('%s (requires sign-in %s, unsupported %s, signed in %s) → %s', (path, requiresAuth, unsupported, loggedIn, landing) => {
    expect(guardedPath({ path, requiresAuth }, { unsupported, loggedIn })).toBe(landing)
  })
})

describe('the routes', () => {
  beforeEach(() => {
    vi.resetModules()
    setActivePinia(createPinia())
  })

  test.each([
    // start at, signed in, unsupported → where the page lands
    ['/', false, false, '/login'],
    ['/', true, false, '/start'],
    ['/editor', true, false, '/editor'],
    ['/editor', false, false, '/login'],
    ['/login', true, false, '/login'],
    ['/', true, true, '/update-required'],
    ['/login', false, true, '/update-required'],
    ['/update-required', false, false, '/update-required'],
  ] as const)('%s, signed in %s, unsupported %s → %s', async (target, loggedIn, unsupported, landing) => {
    const { createAppRouter } = await import('./router')
    const { useUserStore } = await import('../stores/user')
    const { markUnsupported } = await import('../stores/updates')
    if (loggedIn) useUserStore().isLoggedIn = true
    if (unsupported) markUnsupported()
    const router = createAppRouter(createMemoryHistory())
    await router.push(target)
    expect(router.currentRoute.value.path).toBe(landing)
  })
})
