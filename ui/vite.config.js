import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The core carries the build inside its executable and serves it from its own
// scheme, so the output is a fixed set of files: one page, one script, one stylesheet.
export default defineConfig({
  base: '/',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 100000000,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        assetFileNames: (asset) =>
          asset.name && asset.name.endsWith('.css') ? 'assets/index.css' : 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['**/*.test.js'],
    exclude: ['**/node_modules/**', '**/dist/**'],
    // Many tests go through the real core to real servers started beside
    // them; on a loaded machine of two cores a few seconds is not enough.
    testTimeout: 30000,
    // A service's log or a container's figures may take seconds to appear
    // there too; a waiting check gives up only well inside the test's time.
    expect: { poll: { timeout: 15000, interval: 100 } },
  },
})
