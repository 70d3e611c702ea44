import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The node embeds every file under dist/ into its binary, so the output is
// kept to one page, one script and one style sheet with stable names per
// content; the icons and the manifest come from scripts/icons.mjs via
// the generated public folder.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  publicDir: 'build-public',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 100_000,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/app-[hash].js',
        assetFileNames: 'assets/app-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.spec.ts'],
    // The first test of a page file compiles the whole page; on a machine
    // busy with other builds that alone can pass the default 5 s.
    testTimeout: 15_000,
  },
})
