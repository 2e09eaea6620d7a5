import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The core carries the build inside its executable and serves it from its own
// scheme: one page, one stylesheet, the start-up script and the chunks of what
// loads later (module pages, the terminal's emulator), each loaded on first use.
export default defineConfig({
  base: '/',
  plugins: [vue()],
  build: {
    // The page runs in one known engine (WebKitGTK 2.40 and later), which has
    // every ES2022 feature. Lowering them for older engines is not only
    // wasted: the minifier's lowering of `x ||= {}` turned the emulator's
    // answer to a mode request (DECRQM) into an assignment to an undeclared
    // name, which threw on every request.
    target: 'es2022',
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 100000000,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name]-[hash].js',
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
    // them, or run real tools in sandboxes: on a loaded machine such a test
    // takes several times its usual few seconds. The bound only catches a
    // test that hangs.
    testTimeout: 120000,
    hookTimeout: 120000,
    // A service's log or a container's figures may take seconds to appear
    // there too; a waiting check gives up only well inside the test's time.
    expect: { poll: { timeout: 15000, interval: 100 } },
  },
})
