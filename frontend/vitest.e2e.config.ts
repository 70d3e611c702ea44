import { defineConfig } from 'vitest/config'

// Browser tests against the built node (see e2e/fixture.ts). Each file runs
// its own node and chromium; two at a time keeps a two-core machine usable.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    pool: 'forks',
    maxWorkers: 2,
    minWorkers: 1,
  },
})
