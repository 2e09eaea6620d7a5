// Benchmarks that need the front end's runtime (Vue, a DOM) run with the front
// end's own packages: cd ui && npx vitest run --config ../bench/vitest.config.mjs
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const ui = join(here, '../ui')
const require = createRequire(join(ui, 'package.json'))
const { default: vue } = await import(require.resolve('@vitejs/plugin-vue'))

export default {
  root: here,
  plugins: [vue()],
  resolve: {
    alias: {
      vue: require.resolve('vue/dist/vue.esm-bundler.js'),
      '@vue/test-utils': require.resolve('@vue/test-utils'),
      'lucide-vue-next': require.resolve('lucide-vue-next'),
    },
  },
  server: { fs: { allow: [join(here, '..')] } },
  test: { environment: 'happy-dom', include: ['*.bench.test.js'] },
}
