// The Databases page in the real window, with a MariaDB server of the test's
// own at the usual socket: a database created on the page is listed there
// and by the server itself.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readdirSync } from 'node:fs'
import { By, until } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { mariadbUnavailable, startAll, startMariadb } from '../ui/src/modules/database/testServers.js'
import { WAIT, addAndConnect, click, fill, openModule, pageText, screenshot } from './workspace.js'

// Dialogs and toasts sit outside the page.
const windowText = (driver) => driver.executeScript('return document.body.innerText')

describe('databases', { timeout: 240000, skip: sshdUnavailable() ?? mariadbUnavailable() ?? false }, () => {
  let driver
  let sshd
  let mariadb

  before(async () => {
    await startAll([TestSshd.start({ sudo: true }), startMariadb()], (started) => ([sshd, mariadb] = started))
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    await Promise.all([sshd?.stop(), mariadb?.stop()])
  })

  test('a database created on the page is listed there and by the server', async () => {
    // A password login's password is its sudo password too.
    await addAndConnect(driver, sshd, 'Database box')
    await openModule(driver, 'Databases')
    await driver
      .wait(async () => (await pageText(driver)).includes('Database + user'), WAIT, 'MariaDB is not shown as running')
      .catch(async (error) => {
        await screenshot(driver, 'databases-not-running')
        throw new Error(`${error.message}: ${await pageText(driver)}`)
      })
    assert.match(await pageText(driver), /MariaDB\s+v10\.\d+\.\d+/)

    await click(driver, By.xpath("//section[@aria-label='Databases']//button[normalize-space()='Create']"))
    await fill(driver, 'Database name', 'e2e_shop')
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Create']"))

    await driver.wait(
      async () =>
        (await driver.findElements(By.xpath("//section[@aria-label='Databases']//*[normalize-space()='e2e_shop']")))
          .length > 0,
      WAIT,
      'the new database is not listed',
    )
    assert.match(mariadb.client(['-e', 'SHOW DATABASES']), /^e2e_shop$/m)
    await screenshot(driver, 'databases')
  })

  test('Drop user refuses the account the page works through and explains the other administrative ones', async () => {
    await click(driver, By.xpath("//label[contains(normalize-space(),'Show system databases')]/input"))
    const dropOf = (account) =>
      By.xpath(
        `//section[@aria-label='Users']//div[contains(@class,'db-row')][.//span[contains(@class,'db-name') and normalize-space()='${account}']]//button[@aria-label='Drop user']`,
      )
    await click(driver, dropOf('root@localhost'))
    await driver.wait(
      async () => (await windowText(driver)).includes('the account this page reaches the server through'),
      WAIT,
      'no refusal for root@localhost',
    )
    await screenshot(driver, 'databases-drop-root-refused')
    assert.ok(!(await windowText(driver)).includes('Drop user?'))

    await click(driver, dropOf('mariadb.sys@localhost'))
    await driver.wait(
      async () => (await windowText(driver)).includes("one of the server's administrative accounts"),
      WAIT,
    )
    await screenshot(driver, 'databases-drop-admin-user')
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Cancel']"))
    assert.match(mariadb.client(['-e', "SELECT COUNT(*) FROM mysql.user WHERE user = 'mariadb.sys'"]), /^1$/m)
  })

  test('the uninstall dialog says what stays on the server', async () => {
    await click(driver, By.xpath("//button[normalize-space()='Uninstall']"))
    await driver.wait(async () => (await windowText(driver)).includes('removed (not purged)'), WAIT)
    assert.match(
      await windowText(driver),
      /Its data and configuration stay on the server \(usually: databases in \/var\/lib\/mysql, configuration in \/etc\/mysql\)/,
    )
    await screenshot(driver, 'databases-uninstall')
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Cancel']"))
  })

  test('a double-clicked Backup runs once, into ~/backups under a plain name', async () => {
    mariadb.client([], 'CREATE DATABASE `e2e/../odd`;')
    await click(driver, By.css('.db-refresh'))
    const backup = By.xpath(
      "//section[@aria-label='Databases']//div[contains(@class,'db-row')][.//span[normalize-space()='e2e/../odd']]//button[@aria-label='Backup']",
    )
    await driver.wait(until.elementLocated(backup), WAIT, 'the odd database is not listed')
    await driver
      .actions()
      .doubleClick(await driver.findElement(backup))
      .perform()
    // A dump under a loaded machine's sudo may take longer than a click.
    await driver
      .wait(async () => (await windowText(driver)).includes('Backup complete'), 2 * WAIT, 'no backup finished')
      .catch(async (error) => {
        await screenshot(driver, 'databases-backup-failed')
        throw new Error(`${error.message}: ${await windowText(driver)}`)
      })
    const home = execFileSync('getent', ['passwd', sshd.user], { encoding: 'utf8' }).split(':')[5]
    const folder = `${home}/backups`
    assert.deepEqual(
      readdirSync(folder).filter((name) => name.startsWith('e2e_odd-')).length,
      1,
      `one backup in ${readdirSync(folder).join(', ')}`,
    )
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Cancel']"))
  })
})
