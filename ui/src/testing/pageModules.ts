// The page's tests load its modules afresh for every test (their state lives for a page's life). The first
// load transforms the whole graph, which takes long on a busy machine; doing it once before the tests
// keeps each test's own time small.
import { beforeAll, vi } from 'vitest'

export function loadPageModulesOnce(): void {
  vi.setConfig({ testTimeout: 30_000 })
  beforeAll(() => import('../App.vue').then(() => undefined), 120_000)
}
