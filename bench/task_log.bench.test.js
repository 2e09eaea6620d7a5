// The task log while a chatty task runs: 1 MB of mixed command output arrives
// in 4 KiB chunks, and after each chunk the log shows the whole output so far.
// Prints the total time, the slowest chunk and the chunks per second.
// Run by hand: cd ui && npx vitest run --config ../bench/vitest.config.mjs
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { readdirSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { it } from 'vitest'
import LogText from '../ui/src/components/LogText.vue'

const here = dirname(fileURLToPath(import.meta.url))
const fixtures = join(here, '../ui/src/fixtures')
const sample = readdirSync(fixtures)
  .map((name) => readFileSync(join(fixtures, name), 'utf8'))
  .join('\n')

const TOTAL = 1_000_000
const CHUNK = 4096

it('appends 1 MB in 4 KiB chunks', async () => {
  let output = ''
  while (output.length < TOTAL) output += sample
  output = output.slice(0, TOTAL)
  const wrapper = mount(LogText, { props: { text: '' } })
  let slowest = 0
  const started = performance.now()
  for (let at = 0; at < output.length; at += CHUNK) {
    const before = performance.now()
    await wrapper.setProps({ text: output.slice(0, at + CHUNK) })
    await nextTick()
    slowest = Math.max(slowest, performance.now() - before)
  }
  const total = performance.now() - started
  const chunks = Math.ceil(output.length / CHUNK)
  console.log(
    `task log: ${chunks} chunks in ${total.toFixed(0)} ms, ${(total / chunks).toFixed(2)} ms a chunk, slowest ${slowest.toFixed(1)} ms; ${wrapper.text().length} characters shown`,
  )
}, 600000)
