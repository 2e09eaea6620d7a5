// The overview's quick actions in the real window: the rows of the test
// server's status, and the SSH port dialog moving sshd to a second port on
// which the test server also listens. The server's sessions see a private
// /etc/ssh and /run, so the change is real for sshd -t and neither it nor
// its lock file reaches this machine.
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { By, until } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, byText, click, fill, pageText, screenshot } from './workspace.js'

const rowText = (driver, id) =>
  driver.executeScript(`return document.querySelector('[data-row="${id}"]')?.innerText ?? ''`)

describe('quick actions', { timeout: 240000, skip: sshdUnavailable() ?? false }, () => {
  let driver
  let sshd

  before(async () => {
    sshd = await TestSshd.start({ sudo: true, secondPort: true })
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    if (sshd) await sshd.stop()
  })

  test('shows the status rows of the test server', async () => {
    await addAndConnect(driver, sshd, 'Quick box', { sudo: true })
    await driver.wait(async () => (await rowText(driver, 'port')).includes(String(sshd.port)), WAIT, 'no SSH port row')
    const text = await pageText(driver)
    for (const label of ['Quick actions', 'SSH login', 'Package updates', 'Fail2ban', 'Time zone', 'Disk cleanup']) {
      assert.ok(text.includes(label), `${label} is missing`)
    }
    assert.match(await rowText(driver, 'login'), /Root login (allowed|blocked|keys only|\?)/)
    assert.doesNotMatch(text, /These actions need root/)
    await screenshot(driver, 'quick-actions')
  })

  test('the port dialog adds the second port, logs in on it and finishes there', async () => {
    await click(driver, By.css('[data-row="port"] button'))
    await driver.wait(until.elementLocated(byText('div', 'Change SSH port')), WAIT)
    await fill(driver, 'New port', String(sshd.port))
    await click(driver, byText('button', 'Change port'))
    await driver.wait(
      until.elementLocated(
        By.xpath(`//div[contains(@class,'alert') and contains(., 'sshd already listens on port ${sshd.port}')]`),
      ),
      WAIT,
    )

    await fill(driver, 'New port', String(sshd.secondPort))
    await click(driver, byText('button', 'Change port'))
    const finish = `Finish: use only ${sshd.secondPort}`
    await driver.wait(until.elementLocated(byText('button', finish)), 90000, 'the new port was not tested')
    const dialogText = await driver.executeScript("return document.querySelector('.modal').innerText")
    assert.match(dialogText, new RegExp(`Login on port ${sshd.secondPort} works`))
    await screenshot(driver, 'port-tested')

    await click(driver, byText('button', finish))
    await driver.wait(
      until.elementLocated(By.xpath(`//p[contains(., 'sshd now listens on port ${sshd.secondPort}.')]`)),
      90000,
      'the switch did not finish',
    )
    await screenshot(driver, 'port-done')
    // The change's lock went to the server's own /run, not this machine's.
    assert.ok(existsSync(join(sshd.privateRun, 'tolvanrik-access.lock')), 'the change took no lock')
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Close']"))
    await driver.wait(
      async () => (await rowText(driver, 'port')).includes(String(sshd.secondPort)),
      WAIT,
      'the SSH port row did not change',
    )
  })

  test('login security writes its block and proves the login still works', async () => {
    await click(driver, By.css('[data-row="login"] button'))
    await driver.wait(until.elementLocated(byText('div', 'SSH login security')), WAIT)
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Apply']"))
    await driver.wait(
      async () =>
        (await driver.executeScript('return document.body.innerText')).includes('Verified: this app can still log in'),
      90000,
      'the login was not verified',
    )
  })

  test('the fail2ban dialog offers the setup and never bans this client', async () => {
    await click(driver, By.css('[data-row="f2b"] button'))
    await driver.wait(until.elementLocated(byText('div', 'Fail2ban (SSH brute-force protection)')), WAIT)
    await driver.wait(
      until.elementLocated(By.xpath("//label[contains(., 'Never ban my current IP (127.0.0.1)')]")),
      WAIT,
    )
    const dialogText = await driver.executeScript("return document.querySelector('.modal').innerText")
    assert.match(dialogText, /not installed/)
    assert.match(dialogText, new RegExp(`Watches SSH port\\(s\\) ${sshd.secondPort}\\.`))
    await screenshot(driver, 'fail2ban')
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Close']"))
  })
})
