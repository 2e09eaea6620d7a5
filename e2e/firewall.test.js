// The Firewall page in the real window shows the firewall installed on the
// test server: ufw, installed and never enabled there, beside iptables.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, byText, openModule, pageText, screenshot } from './workspace.js'

describe('firewall', { timeout: 180000, skip: sshdUnavailable() ?? false }, () => {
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

  test('shows ufw inactive with the enable button, iptables offered beside it', async () => {
    // A password login sudoes with that password.
    await addAndConnect(driver, sshd, 'Firewall box')
    await openModule(driver, 'Firewall')
    await driver.wait(async () => (await pageText(driver)).includes('UFW is inactive'), WAIT, 'no ufw state')
    const text = await pageText(driver)
    assert.match(text, /The firewall is inactive/)
    await driver.findElement(byText('button', 'Enable'))
    const [ufwKind] = await driver.findElements(byText('button', 'ufw'))
    assert.equal(await ufwKind.getAttribute('aria-pressed'), 'true')
    await driver.findElement(byText('button', 'iptables'))
    await screenshot(driver, 'firewall')
  })
})
