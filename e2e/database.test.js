// The Databases page in the real window, with a MariaDB server of the test's
// own at the usual socket: a database created on the page is listed there
// and by the server itself.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { By } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { mariadbUnavailable, startAll, startMariadb } from '../ui/src/modules/database/testServers.js'
import { WAIT, addAndConnect, click, fill, openModule, pageText, screenshot } from './workspace.js'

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
})
