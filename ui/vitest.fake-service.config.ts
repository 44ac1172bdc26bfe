import { defineConfig } from 'vitest/config'

// The fake service's own tests (tests/fake-service, a Node program with its own packages) run with the
// page's Vitest; each file starts its own service on loopback.
export default defineConfig({
  test: {
    root: '..',
    include: ['tests/fake-service/*.test.js'],
    exclude: ['**/node_modules/**'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
})
