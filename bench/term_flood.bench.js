// Terminal output in the real window, against the test server on loopback
// and in a local shell: `seq 1 1000000` until its last line is on screen
// (MB/s), and `yes` for 30 s followed by Ctrl+C (the milliseconds until a
// line typed after it shows), with the peak memory of the core and its web
// process. Not part of the tests; run it by hand, as root (throw-away
// account):
//
//   e2e/run build/bin/tolvanrik bench/term_flood.bench.js
//
// Figures go to standard output as "# bench ..." lines.
import { test } from 'node:test'
import { createRequire } from 'node:module'

import { openApplication } from '../e2e/application.js'
import { TestSshd } from '../e2e/sshd.js'
import { addAndConnect, click, openModule } from '../e2e/workspace.js'
import {
  PROMPT,
  applicationProcesses,
  floodAndInterrupt,
  sampleMemory,
  typeLine,
  visibleTerminal,
  waitForScreen,
} from '../e2e/flood.js'

const { By } = createRequire(new URL('../e2e/package.json', import.meta.url))('selenium-webdriver')

const SEQ_BYTES = 6888896 // `seq 1 1000000`
const YES_SECONDS = Number(process.env.YES_SECONDS ?? 30)

async function measure(driver, name) {
  const host = await visibleTerminal(driver)
  await waitForScreen(driver, host, PROMPT)
  const memory = sampleMemory(applicationProcesses())
  // The last line followed by the marker, which the echoed input cannot show.
  const start = performance.now()
  await typeLine(driver, host, 'seq 1 1000000; echo "seq$((40+2))"')
  await waitForScreen(driver, host, 'seq42', 300000)
  const seconds = (performance.now() - start) / 1000
  console.log(`# bench ${name} seq 1 1000000: ${seconds.toFixed(2)} s, ${(SEQ_BYTES / seconds / 1e6).toFixed(1)} MB/s`)
  const back = await floodAndInterrupt(driver, host, YES_SECONDS, name)
  const peak = memory.stop()
  console.log(
    `# bench ${name} yes ${YES_SECONDS} s then Ctrl+C: prompt back ${back.fromKey.toFixed(0)} ms after the key ` +
      `(${back.fromCall.toFixed(0)} ms after WebDriver was asked to press it)`,
  )
  console.log(
    `# bench ${name} peak memory (share): web ${peak.web.toFixed(0)} MiB, core ${peak.core.toFixed(0)} MiB ` +
      `(at the start ${peak.start.web.toFixed(0)} and ${peak.start.core.toFixed(0)} MiB); resident: ` +
      `web ${peak.rss.web.toFixed(0)} MiB, core ${peak.rss.core.toFixed(0)} MiB`,
  )
}

test('terminal floods', { timeout: 900000 }, async () => {
  const driver = await openApplication()
  const sshd = await TestSshd.start()
  try {
    await addAndConnect(driver, sshd, 'Bench box')
    await openModule(driver, 'Terminal')
    await measure(driver, 'remote')
    await click(driver, By.css("[aria-label='New local terminal']"))
    await measure(driver, 'local')
  } finally {
    await driver.quit()
    await sshd.stop()
  }
})
