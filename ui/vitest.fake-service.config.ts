import { defineConfig } from 'vitest/config'

// The fake service's own tests (tests/fake-service, a Node program with its own packages) run with the
// page's Vitest; each file starts its own service on loopback.
export default defineConfig({
  test: {
    root: '..',
    // The media server's tests (test/) run with Vitest too; its tests that stream from the program run
    // under CTest (tests/e2e).
    include: ['tests/fake-service/*.test.js', 'tests/fake-service/test/*.test.js'],
    exclude: ['**/node_modules/**'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
})
