// Runaway output in the real window: `yes` in a server's terminal and in a
// local one, interrupted with Ctrl+C while it floods. The prompt comes back,
// typing still reaches the shell, and neither the core nor its web process
// grows past its bound meanwhile.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { By } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { addAndConnect, click, openModule } from './workspace.js'
import { applicationProcesses, floodAndInterrupt, sampleMemory, visibleTerminal } from './flood.js'

const FLOOD_SECONDS = 5
const BOUNDS_MIB = { web: 400, core: 200 }

describe('runaway output', { timeout: 300000 }, () => {
  let driver
  let sshd
  let memory

  before(async () => {
    driver = await openApplication()
    memory = sampleMemory(applicationProcesses())
  })

  after(async () => {
    memory?.stop()
    if (driver) await driver.quit()
    if (sshd) await sshd.stop()
  })

  function withinBounds() {
    const { web, core } = memory.peak
    assert.ok(web < BOUNDS_MIB.web, `the web process's share reached ${web.toFixed(0)} MiB`)
    assert.ok(core < BOUNDS_MIB.core, `the core's share reached ${core.toFixed(0)} MiB`)
  }

  test('a local terminal', async () => {
    await click(driver, By.css("[aria-label='New local terminal']"))
    await floodAndInterrupt(driver, await visibleTerminal(driver), FLOOD_SECONDS, 'local')
    withinBounds()
  })

  test('a server terminal', { skip: sshdUnavailable() ?? false }, async () => {
    sshd = await TestSshd.start()
    await addAndConnect(driver, sshd, 'Flood box')
    await openModule(driver, 'Terminal')
    await floodAndInterrupt(driver, await visibleTerminal(driver), FLOOD_SECONDS, 'remote')
    withinBounds()
  })
})
