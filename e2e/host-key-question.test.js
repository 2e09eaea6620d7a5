// The host-key question of a tab that is not shown: the tab bar marks the tab,
// and behind the question the tab's cover says in words what is asked.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { By, Key, until } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, byText, click, fill, screenshot } from './workspace.js'

describe('a waiting host-key question', { timeout: 180000, skip: sshdUnavailable() ?? false }, () => {
  let driver
  let sshd

  before(async () => {
    sshd = await TestSshd.start()
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    if (sshd) await sshd.stop()
  })

  const serverTab = () => driver.findElement(By.xpath("//div[@role='tab'][.//*[normalize-space()='Key box']]"))

  test('marks its tab while another is shown, and the cover says a sentence', async () => {
    await click(driver, By.css("[aria-label='Servers']"))
    await click(driver, By.xpath("(//button[normalize-space()='Add server'])[1]"))
    await fill(driver, 'Name', 'Key box')
    await fill(driver, 'Host', sshd.host)
    await fill(driver, 'Port', sshd.port)
    await fill(driver, 'Username', sshd.user)
    await fill(driver, 'Password', sshd.password)
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Add server']"))
    await click(
      driver,
      By.xpath(
        "//div[normalize-space()='Key box']/ancestor::*[.//button[normalize-space()='Connect']][1]//button[normalize-space()='Connect']",
      ),
    )
    // The question comes in the tab just opened; then another tab is shown
    // (by the keyboard: the question covers the window).
    await driver.wait(until.elementLocated(byText('button', 'Trust & connect')), WAIT, 'no question came')
    await driver
      .actions()
      .keyDown(Key.CONTROL)
      .keyDown(Key.SHIFT)
      .sendKeys('t')
      .keyUp(Key.SHIFT)
      .keyUp(Key.CONTROL)
      .perform()
    const mark = await driver.wait(
      until.elementLocated(
        By.xpath("//div[@role='tab'][.//*[normalize-space()='Key box']]//*[@class='tabbar-asking']"),
      ),
      WAIT,
      'the tab is not marked',
    )
    assert.equal(await mark.getAttribute('title'), 'A question is waiting')
    // The question itself stays with its tab, out of sight.
    for (const button of await driver.findElements(byText('button', 'Trust & connect')))
      assert.equal(await button.isDisplayed(), false)
    await screenshot(driver, 'host-key-tab-mark')

    await serverTab().click()
    await driver.wait(
      until.elementIsVisible(await driver.findElement(byText('button', 'Trust & connect'))),
      WAIT,
      'the question is not shown',
    )
    const cover = await driver.findElement(By.css('.workspace-cover'))
    const text = await cover.getText()
    assert.match(text, /Unknown host key/)
    assert.match(
      text,
      new RegExp(
        `The host key of ${sshd.host}:${sshd.port} is not trusted yet\\. Its ED25519 key fingerprint is SHA256:`,
      ),
    )
    assert.doesNotMatch(text, /UNKNOWN_HOST_KEY/)
    assert.equal((await serverTab().findElements(By.css('.tabbar-asking'))).length, 0)
    await screenshot(driver, 'host-key-cover')

    await click(driver, byText('button', 'Trust & connect'))
    await driver.wait(
      until.elementLocated(
        By.xpath("//nav[contains(@class,'workspace-nav')]//button[normalize-space()='Terminal' and not(@disabled)]"),
      ),
      WAIT,
      'the server did not connect',
    )
  })
})
