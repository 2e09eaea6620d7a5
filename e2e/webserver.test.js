// The Web server page in the real window detects the fixture's nginx (Debian's
// own, on a loopback port from a configuration of its own) and shows its sites;
// OpenLiteSpeed's install is not offered, with the reason beside it.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { rmSync, writeFileSync } from 'node:fs'

import { By } from 'selenium-webdriver'
import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, byText, click, openModule, pageText, screenshot } from './workspace.js'
import {
  portFree,
  startWebServer,
  webServersUnavailable,
} from '../ui/src/modules/webserver/testing/webServerFixtures.js'

describe('webserver', { timeout: 180000, skip: sshdUnavailable() ?? webServersUnavailable() ?? false }, () => {
  let driver
  let sshd
  let nginx
  let sudoers = null

  before(async () => {
    // On 8080, a web port, the page's port list shows it; elsewhere it cannot.
    nginx = await startWebServer('nginx', { port: (await portFree(8080)) ? 8080 : null })
    sshd = await TestSshd.start()
    // The page detects with sudo; the account may use it without a password.
    sudoers = `/etc/sudoers.d/${sshd.user}-nopasswd`
    writeFileSync(sudoers, `${sshd.user} ALL=(ALL:ALL) NOPASSWD: ALL\n`, { mode: 0o440 })
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    if (sudoers) rmSync(sudoers, { force: true })
    if (sshd) await sshd.stop()
    if (nginx) await nginx.stop()
  })

  test('nginx is detected with its version, and its sites are shown', async () => {
    await addAndConnect(driver, sshd, 'Web box')
    await openModule(driver, 'Web server')
    await driver.wait(async () => (await pageText(driver)).includes('Available to install'), WAIT, 'no detection')
    const text = await pageText(driver)
    assert.match(text, /Nginx\s+v1\.\d+\.\d+/)
    assert.match(text, /Service nginx, configuration in \/etc\/nginx/)
    // The port list is highlighted once the highlighter has loaded: wait for its text.
    if (nginx.port === 8080) {
      await driver.wait(
        async () => /Web ports in use[\s\S]*127\.0\.0\.1:8080[\s\S]*nginx/.test(await pageText(driver)),
        WAIT,
        'the web port in use is not listed',
      )
    }
    assert.match(text, /Available to install[\s\S]*OpenLiteSpeed/)
    // OpenLiteSpeed's install would refuse: the button is off and says why.
    const openLiteSpeed = By.xpath("//div[contains(@class,'card')][.//b[normalize-space()='OpenLiteSpeed']]")
    const card = await driver.findElement(openLiteSpeed)
    assert.equal(await card.findElement(By.css('button')).isEnabled(), false)
    assert.match(await card.getText(), /LiteSpeed publishes no fingerprint for its repository key/)
    await screenshot(driver, 'webserver')

    await click(driver, byText('button', 'Sites'))
    // The output is highlighted: read it as a user sees it, not as markup.
    const dialogText = () =>
      driver.executeScript("return [...document.querySelectorAll('.modal')].map((m) => m.innerText).join('\\n')")
    await driver.wait(
      async () => (await dialogText()).includes('server_name / listen directives'),
      WAIT,
      'the sites were not shown',
    )
    const shown = await dialogText()
    assert.match(shown, /Nginx sites/)
    assert.match(shown, /== \/etc\/nginx\/sites-enabled/)
    await screenshot(driver, 'webserver-sites')
  })
})
