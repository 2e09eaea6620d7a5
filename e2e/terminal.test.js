// Terminals in the real window: a local shell in a local tab, and a shell on
// a server added and connected through the page, each typed into and read
// back from the emulator's screen.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { By, Key, until } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'

const WAIT = 30000

describe('terminals', { timeout: 240000 }, () => {
  let driver

  before(async () => {
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
  })

  const byText = (tag, text) => By.xpath(`//${tag}[normalize-space()=${JSON.stringify(text)}]`)

  async function click(locator) {
    const element = await driver.wait(until.elementLocated(locator), WAIT)
    await driver.wait(until.elementIsVisible(element), WAIT)
    await driver.wait(until.elementIsEnabled(element), WAIT)
    await element.click()
  }

  // The emulator on screen: the one whose host is displayed.
  async function visibleTerminal() {
    let found = null
    await driver.wait(
      async () => {
        for (const host of await driver.findElements(By.css('.xterm-host'))) {
          if (await host.isDisplayed()) {
            found = host
            return true
          }
        }
        return false
      },
      WAIT,
      'no terminal on screen',
    )
    return found
  }

  // Types a line into the emulator and waits until `expected` shows on its screen.
  async function runInTerminal(line, expected) {
    const host = await visibleTerminal()
    const input = await host.findElement(By.css('.xterm-helper-textarea'))
    // The shell may still be starting: wait for its first output.
    await driver.wait(async () => (await screenText(host)).trim().length > 0, WAIT, 'the shell printed nothing')
    await input.sendKeys(line, Key.ENTER)
    try {
      await driver.wait(async () => (await screenText(host)).includes(expected), WAIT)
    } catch (error) {
      error.message = `no "${expected}" on screen, which shows ${JSON.stringify(await screenText(host))}`
      throw error
    }
  }

  const screenText = (host) =>
    driver.executeScript('return arguments[0].querySelector(".xterm-rows")?.textContent ?? ""', host)

  test('a local tab runs echo in a local shell', async () => {
    await click(By.css("[aria-label='New local terminal']"))
    // The arithmetic keeps the expected text out of the echoed input.
    await runInTerminal('echo "tolvan$((40+2))rik"', 'tolvan42rik')
    const titles = []
    for (const tab of await driver.findElements(By.css('[aria-label="Terminals"] [role="tab"]')))
      if (await tab.isDisplayed())
        titles.push((await driver.executeScript('return arguments[0].textContent', tab)).trim())
    assert.deepEqual(titles, ['Shell 1'])
  })

  describe('on a server', { skip: sshdUnavailable() ?? false }, () => {
    let sshd

    before(async () => {
      sshd = await TestSshd.start()
    })

    after(async () => {
      if (sshd) await sshd.stop()
    })

    async function fill(label, value) {
      const caption = await driver.wait(until.elementLocated(byText('label', label)), WAIT)
      const input = await driver.findElement(By.id(await caption.getAttribute('for')))
      await input.clear()
      await input.sendKeys(String(value))
    }

    test('a command typed in the server terminal shows its output', async () => {
      await click(By.css("[aria-label='Servers']"))
      await click(By.xpath("(//button[normalize-space()='Add server'])[1]"))
      await fill('Name', 'Terminal box')
      await fill('Host', sshd.host)
      await fill('Port', sshd.port)
      await fill('Username', sshd.user)
      await fill('Password', sshd.password)
      await click(By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Add server']"))
      await click(
        By.xpath(
          "//div[normalize-space()='Terminal box']/ancestor::*[.//button[normalize-space()='Connect']][1]" +
            "//button[normalize-space()='Connect']",
        ),
      )
      await click(byText('button', 'Trust & connect'))
      await click(By.xpath("//nav[contains(@class,'workspace-nav')]//button[normalize-space()='Terminal']"))
      await runInTerminal('echo "remote$((6*7)):$(id -un)"', `remote42:${sshd.user}`)
    })
  })
})
