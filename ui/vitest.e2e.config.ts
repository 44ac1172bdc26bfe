import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'

// End-to-end tests live in tests/e2e beside the native tests; their packages come from the page's node_modules.
const modules = fileURLToPath(new URL('./node_modules', import.meta.url))

export default defineConfig({
  resolve: {
    alias: [
      { find: /^ws$/, replacement: `${modules}/ws/wrapper.mjs` },
      { find: /^esbuild$/, replacement: `${modules}/esbuild/lib/main.js` },
    ],
  },
  test: {
    root: '..',
    include: ['tests/e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    setupFiles: ['tests/e2e/support/failure_output.ts'],
  },
})
