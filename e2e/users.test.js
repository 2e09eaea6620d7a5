// The Users page in the real window lists the test server's own account, and
// a user added through the form shows in the list and in getent passwd; the
// login's own terminal session is marked, and taking the login out of the
// admin group is warned about.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, rmSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import { By, Key } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import {
  WAIT,
  addAndConnect,
  atCommonWidths,
  byText,
  click,
  fill,
  openModule,
  pageText,
  screenshot,
} from './workspace.js'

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

  // Dialogs stand outside the page.
  const bodyText = () => driver.executeScript('return document.body.innerText')
  // who reads utmp, which a machine without a login manager may lack.
  const madeUtmp = !existsSync('/run/utmp')

  before(async () => {
    sshd = await TestSshd.start({ sudo: true })
    // The login is an administrator by the admin group, as on most servers.
    execFileSync('usermod', ['-a', '-G', 'sudo', sshd.user])
    if (madeUtmp) execFileSync('install', ['-m', '664', '-g', 'utmp', '/dev/null', '/run/utmp'])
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
    if (madeUtmp) rmSync('/run/utmp', { force: true })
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

    // At common window widths the rows fit: nothing scrolls sideways, a row's
    // buttons are on screen, and each header stands over its column, whether
    // or not the list has a scrollbar.
    await atCommonWidths(driver, async (width) => {
      const fit = await driver.executeScript(
        `const table = [...document.querySelectorAll('.data-table')].find((t) => t.offsetParent !== null);
         const body = table.querySelector('.data-table-body');
         const row = body.querySelector('[role=row]');
         const right = body.getBoundingClientRect().left + body.clientWidth;
         const cut = [...row.querySelectorAll('button')].filter((b) => b.getBoundingClientRect().right > right);
         const heads = [...table.querySelectorAll('[role=columnheader]')].map((h) => Math.round(h.getBoundingClientRect().left));
         const cells = [...row.children].map((c) => Math.round(c.getBoundingClientRect().left));
         return { sideways: body.scrollWidth > body.clientWidth, cut: cut.map((b) => b.getAttribute('aria-label')), over: heads.join() === cells.join() }`,
      )
      await screenshot(driver, `users-list-${width}`)
      assert.deepEqual(fit, { sideways: false, cut: [], over: true }, `at ${width} px`)
    })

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

  test("warns before the login's own account leaves the admin group", async () => {
    const row = await driver
      .findElement(By.xpath(`//div[@role='row'][.//b[normalize-space()=${JSON.stringify(sshd.user)}]]`))
      .catch(async () => {
        await click(driver, By.css('.users-filter'))
        await driver.switchTo().activeElement().sendKeys(Key.END, Key.BACK_SPACE.repeat(80), sshd.user)
        return driver.wait(
          async () =>
            (
              await driver.findElements(
                By.xpath(`//div[@role='row'][.//b[normalize-space()=${JSON.stringify(sshd.user)}]]`),
              )
            )[0],
          WAIT,
        )
      })
    await row.findElement(By.css("button[aria-label='Edit']")).click()
    await click(driver, By.xpath("//label[contains(normalize-space(), 'Administrator (sudo group)')]/input"))
    await driver.wait(
      async () => (await bodyText()).includes('Without the sudo group this login may lose sudo'),
      WAIT,
      'no warning under the Administrator box',
    )
    await screenshot(driver, 'users-own-admin-warning')
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Cancel']"))
  })

  test("marks the login's own session and says what ending it does", async () => {
    await openModule(driver, 'Terminal')
    await driver.wait(
      async () => (await driver.findElements(By.css('.xterm-host'))).length > 0,
      WAIT,
      'no terminal opened',
    )
    await openModule(driver, 'Users')
    await click(driver, byText('button', 'Sessions'))
    const mark = await driver.wait(
      async () => {
        await click(driver, By.css("button[aria-label='Refresh']"))
        return (await driver.findElements(By.css('.own-session')))[0]
      },
      WAIT,
      'the own session is not marked',
    )
    const row = await mark.findElement(By.xpath("./ancestor::div[@role='row']"))
    await row.findElement(By.css("button[aria-label='End session']")).click()
    await driver.wait(
      async () => (await bodyText()).includes("This is the session of this application's own login"),
      WAIT,
      'the confirmation does not say it is the own session',
    )
    await screenshot(driver, 'users-own-session')
    await click(driver, byText('button', 'Cancel'))
  })
})
