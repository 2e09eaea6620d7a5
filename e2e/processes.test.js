// The Processes page in the real window lists the test server's processes,
// its own sshd among them, and the port that sshd listens on.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, byText, click, openModule, pageText, screenshot } from './workspace.js'

describe('processes', { timeout: 180000, skip: sshdUnavailable() ?? false }, () => {
  let driver
  let sshd

  before(async () => {
    sshd = await TestSshd.start({ sudo: true })
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    if (sshd) await sshd.stop()
  })

  test("the list shows the server's sshd, found by the filter", async () => {
    // A password login sudoes with that password.
    await addAndConnect(driver, sshd, 'Process box')
    await openModule(driver, 'Processes')
    const filter = await driver.wait(async () => {
      const [input] = await driver.findElements({
        css: "input[placeholder='Filter by command, user or PID']",
      })
      return input && (await input.isDisplayed()) ? input : null
    }, WAIT)
    await filter.sendKeys('sshd')
    await driver.wait(async () => (await pageText(driver)).includes(`sshd: ${sshd.user}@notty`), WAIT, 'no sshd row')
    const text = await pageText(driver)
    assert.match(text, /\d+ processes, load [\d.]+\s+[\d.]+\s+[\d.]+/)
    await screenshot(driver, 'processes')
  })

  test('the listening ports show the port of that sshd', async () => {
    await click(driver, byText('button', 'Listening ports'))
    const row = new RegExp(`\\b${sshd.port}\\s+127\\.0\\.0\\.1\\s+sshd\\s+\\d+`)
    await driver.wait(async () => row.test(await pageText(driver)), WAIT, 'no row for the sshd port')
    await screenshot(driver, 'processes-ports')
  })
})
