// Adding a server, opening it against a real OpenSSH server, trusting its
// host key and closing the tab, all through the real window.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { By, until } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { screenshot } from './workspace.js'

const WAIT = 30000
const unavailable = sshdUnavailable()

describe('servers', { timeout: 240000, skip: unavailable ?? false }, () => {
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

  const byText = (tag, text) => By.xpath(`//${tag}[normalize-space()=${JSON.stringify(text)}]`)

  async function click(locator) {
    const element = await driver.wait(until.elementLocated(locator), WAIT)
    await driver.wait(until.elementIsVisible(element), WAIT)
    await driver.wait(until.elementIsEnabled(element), WAIT)
    await element.click()
  }

  async function fill(label, value) {
    const caption = await driver.wait(until.elementLocated(byText('label', label)), WAIT)
    const input = await driver.findElement(By.id(await caption.getAttribute('for')))
    await input.clear()
    await input.sendKeys(String(value))
  }

  async function addServer(name, password) {
    await click(By.xpath("(//button[normalize-space()='Add server'])[1]"))
    await fill('Name', name)
    await fill('Host', sshd.host)
    await fill('Port', sshd.port)
    await fill('Username', sshd.user)
    await fill('Password', password)
    await click(By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Add server']"))
    await driver.wait(until.elementLocated(byText('div', name)), WAIT)
  }

  async function connect(name) {
    const row = By.xpath(
      `//div[normalize-space()=${JSON.stringify(name)}]/ancestor::*[.//button[normalize-space()='Connect']][1]` +
        "//button[normalize-space()='Connect']",
    )
    await click(row)
  }

  async function dialogTitled(title) {
    return driver.wait(
      until.elementLocated(
        By.xpath(`//div[contains(@class,'modal-title')][normalize-space()=${JSON.stringify(title)}]`),
      ),
      WAIT,
    )
  }

  async function goHome() {
    await click(By.css("[aria-label='Servers']"))
  }

  async function closeActiveTab() {
    const before = (await driver.findElements(By.css('.tabbar-tab'))).length
    await click(
      By.css(".tabbar-tab.active [aria-label='Close tab'], .tabbar-tab[aria-selected='true'] [aria-label='Close tab']"),
    )
    await driver.wait(async () => (await driver.findElements(By.css('.tabbar-tab'))).length === before - 1, WAIT)
  }

  test('a new server opens after its host key is trusted and shows the detected system', async () => {
    await addServer('E2E box', sshd.password)
    await connect('E2E box')
    await dialogTitled('Unknown host')
    // The fingerprint, the one thing to compare, is shown whole: wrapped, never cut.
    const message = await driver.findElement(By.css('.dialog-message'))
    // The key's type is named beside it.
    assert.match(await message.getText(), /ED25519 key fingerprint:\nSHA256:\S+/)
    const overflow = await driver.executeScript('const m = arguments[0]; return m.scrollWidth - m.clientWidth', message)
    assert.ok(overflow <= 0, `the question's text is ${overflow}px wider than its box`)
    await screenshot(driver, 'servers-host-key-question')
    await click(byText('button', 'Trust & connect'))
    const osName = () => driver.executeScript("return document.querySelector('.workspace-os')?.textContent ?? ''")
    await driver.wait(async () => (await osName()).trim().length > 0, WAIT, 'no detected system shown')
    assert.match(await osName(), /\w/)
    await closeActiveTab()
  })

  test('a wrong password shows the connection error', async () => {
    await goHome()
    await addServer('Wrong password', `${sshd.password}-not`)
    await connect('Wrong password')
    // The host and port were trusted for the first profile; no question now.
    const heading = await driver.wait(until.elementLocated(byText('h2', 'Connection failed')), WAIT)
    assert.ok(await heading.isDisplayed())
    const error = await driver.findElement(By.css('.workspace-cover-error'))
    assert.match(await error.getText(), /did not accept the password for /)
    await screenshot(driver, 'servers-failed-tab')
    // The way on is the profile's form, not the same secret again.
    await click(byText('button', 'Edit server'))
    await dialogTitled('Edit Wrong password')
    await click(By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Cancel']"))
    // The server list does not call the failed tab open.
    await goHome()
    const state = await driver.wait(
      until.elementLocated(
        By.xpath(
          "//div[normalize-space()='Wrong password']/ancestor::*[contains(@class,'home-row')]//*[contains(@class,'home-open')]",
        ),
      ),
      WAIT,
    )
    assert.equal((await state.getText()).trim(), 'Failed')
    await screenshot(driver, 'servers-list-failed')
    await click(byText('button', 'Show tab'))
    await closeActiveTab()
  })

  test('a changed host key is called out before anything is sent', async () => {
    await sshd.replaceHostKey()
    await goHome()
    await connect('E2E box')
    await dialogTitled('Host key changed!')
    await click(byText('button', 'Cancel'))
    await closeActiveTab()
  })
})
