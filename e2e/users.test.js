// The Users page in the real window lists the test server's own account, and
// a user added through the form shows in the list and in getent passwd.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { By, Key } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, byText, click, fill, openModule, pageText, screenshot } from './workspace.js'

const getent = (name) => {
  try {
    return execFileSync('getent', ['passwd', name]).toString()
  } catch {
    return ''
  }
}

describe('users', { timeout: 240000, skip: sshdUnavailable() ?? false }, () => {
  let driver
  let sshd
  const name = `tolvanrik-t-${randomBytes(4).toString('hex')}`

  before(async () => {
    sshd = await TestSshd.start({ sudo: true })
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    try {
      execFileSync('userdel', ['-f', '-r', name], { stdio: 'ignore' })
    } catch {
      // never made
    }
    if (sshd) await sshd.stop()
  })

  test('lists the login account, then adds a user through the form', async () => {
    // A password login's own password serves sudo; the profile form labels
    // its sudo field "Sudo password (optional)", which addAndConnect's sudo
    // option does not find.
    await addAndConnect(driver, sshd, 'Users box')
    await openModule(driver, 'Users')
    // Other runs on this machine may have left accounts behind, and the list
    // draws only the rows on screen: filter it to the account looked for.
    const show = async (text) => {
      await click(driver, By.css('.users-filter'))
      await driver.switchTo().activeElement().sendKeys(Key.END, Key.BACK_SPACE.repeat(80), text)
    }
    await show(sshd.user)
    await driver.wait(async () => (await pageText(driver)).includes(sshd.user), WAIT, 'the login account is not listed')
    assert.match(await pageText(driver), /\byou\b/)
    await screenshot(driver, 'users-list')

    await click(driver, By.css('.users-create'))
    await fill(driver, 'User name', name)
    await fill(driver, 'Full name (optional)', 'End To End')
    await screenshot(driver, 'users-form')
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Create user']"))
    await driver.wait(async () => (await driver.findElements(byText('div', 'Create user'))).length === 0, WAIT)
    await show(name)
    await driver.wait(async () => (await pageText(driver)).includes(name), WAIT, 'the new user is not listed')
    assert.match(getent(name), new RegExp(`^${name}:x:\\d+:\\d+:End To End:/home/${name}:/bin/bash`))
    await driver.wait(async () => (await driver.findElements(byText('div', 'Create user'))).length === 0, WAIT)
    await screenshot(driver, 'users-added')

    // And removed again through the page's menu.
    const row = await driver.findElement(
      By.xpath(`//div[@role='row'][.//b[normalize-space()=${JSON.stringify(name)}]]`),
    )
    // The list draws only the rows on screen: bring the new one into view.
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", row)
    await driver.actions().contextClick(row).perform()
    await click(driver, byText('button', 'Delete…'))
    await click(driver, byText('button', 'Delete user'))
    await driver.wait(() => getent(name) === '', WAIT, 'the user was not deleted')
    await driver.wait(async () => !(await pageText(driver)).includes(name), WAIT, 'the deleted user is still listed')
  })
})
