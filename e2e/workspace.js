// Steps that every module page's end-to-end test takes: find and click by
// visible text, fill a labelled field, add the test server and connect to it,
// open a module of its workspace, and keep a screenshot.
import { writeFileSync } from 'node:fs'
import { By, until } from 'selenium-webdriver'

export const WAIT = 30000

export const byText = (tag, text) => By.xpath(`//${tag}[normalize-space()=${JSON.stringify(text)}]`)

// Clicks the first element `locator` finds that is on screen and enabled:
// pages a tab has shown stay in the page, hidden, with buttons of the same
// names (every page's Refresh).
export async function click(driver, locator) {
  const element = await driver.wait(async () => {
    for (const found of await driver.findElements(locator)) {
      if ((await found.isDisplayed().catch(() => false)) && (await found.isEnabled().catch(() => false))) return found
    }
    return null
  }, WAIT)
  await element.click()
}

// The input that a label with this text points at.
export async function fill(driver, label, value) {
  const caption = await driver.wait(until.elementLocated(byText('label', label)), WAIT)
  const input = await driver.findElement(By.id(await caption.getAttribute('for')))
  await input.clear()
  await input.sendKeys(String(value))
}

// Adds the test server through the profile form (with its password as the
// sudo password when `sudo`), connects and trusts its key.
export async function addAndConnect(driver, sshd, name, { sudo = false } = {}) {
  await click(driver, By.css("[aria-label='Servers']"))
  await click(driver, By.xpath("(//button[normalize-space()='Add server'])[1]"))
  await fill(driver, 'Name', name)
  await fill(driver, 'Host', sshd.host)
  await fill(driver, 'Port', sshd.port)
  await fill(driver, 'Username', sshd.user)
  await fill(driver, 'Password', sshd.password)
  if (sudo) await fill(driver, 'Sudo password (optional)', sshd.password)
  await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Add server']"))
  await click(
    driver,
    By.xpath(
      `//div[normalize-space()=${JSON.stringify(name)}]/ancestor::*[.//button[normalize-space()='Connect']][1]` +
        "//button[normalize-space()='Connect']",
    ),
  )
  // A host key already trusted (another profile of the same server) asks
  // nothing. Hidden workspaces of other tabs stay in the page.
  const connected = By.xpath(
    "//nav[contains(@class,'workspace-nav')]//button[normalize-space()='Terminal' and not(@disabled)]",
  )
  const trust = byText('button', 'Trust & connect')
  const shown = async (locator) => {
    for (const element of await driver.findElements(locator))
      if (await element.isDisplayed().catch(() => false)) return true
    return false
  }
  await driver
    .wait(async () => (await shown(trust)) || (await shown(connected)), WAIT)
    .catch(async (error) => {
      // What the window said instead (an error, a question) tells why.
      const text = await driver.executeScript('return document.body.innerText').catch(() => '')
      const log = sshd.log().split('\n').slice(-20).join('\n')
      error.message = `neither the host key nor the connected server showed; the window said:\n${text}\nthe server's log ends:\n${log}`
      throw error
    })
  if (await shown(trust)) await click(driver, trust)
  await driver.wait(() => shown(connected), WAIT, 'the server did not connect')
}

export async function openModule(driver, label) {
  await click(
    driver,
    By.xpath(`//nav[contains(@class,'workspace-nav')]//button[normalize-space()=${JSON.stringify(label)}]`),
  )
}

// The visible text of the shown page, for assertions on what a user sees.
export const pageText = (driver) =>
  driver.executeScript(
    "const page = [...document.querySelectorAll('.workspace-page')].find((p) => p.offsetParent !== null); return page ? page.innerText : ''",
  )

// Keeps a screenshot when TOLVANRIK_SCREENSHOTS names a folder. The driver's
// screenshot waits for the next repaint, which a page at rest never makes: a
// pixel that flickers while the shot is taken gives it one.
// The widths of the windows people use most; a page should fit each.
export const COMMON_WIDTHS = [1360, 1024]

// Runs `check(width)` with the window at each common width (768 high), then
// gives the window its size back.
export async function atCommonWidths(driver, check) {
  const size = await driver.manage().window().getRect()
  try {
    for (const width of COMMON_WIDTHS) {
      await driver.manage().window().setRect({ width, height: 768 })
      await driver.wait(async () => (await driver.executeScript('return innerWidth')) === width, WAIT)
      await check(width)
    }
  } finally {
    await driver.manage().window().setRect({ width: size.width, height: size.height })
  }
}

export async function screenshot(driver, name) {
  const folder = process.env.TOLVANRIK_SCREENSHOTS
  if (!folder) return
  await driver.executeScript(
    "const d = document.createElement('div'); d.id = 'e2e-repaint'; d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none'; document.body.appendChild(d); let on = false; window.__e2eRepaint = setInterval(() => { on = !on; d.style.opacity = on ? '0.01' : '0.02' }, 100)",
  )
  try {
    writeFileSync(`${folder}/${name}.png`, await driver.takeScreenshot(), 'base64')
  } finally {
    await driver.executeScript("clearInterval(window.__e2eRepaint); document.getElementById('e2e-repaint')?.remove()")
  }
}
