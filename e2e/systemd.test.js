// The pages with systemd-only paths in the real window, against a booted
// systemd server (a container of its own, see systemd.js): the Services tab
// stops and starts cron and shows its log; the Cron page adds a job, names
// cron's service state from systemd and shows its journal; the Overview
// reboots the server and the tab comes back by itself once the new boot
// answers.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { By, until } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { SystemdServer, systemdUnavailable } from './systemd.js'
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

const NAME = 'Systemd box'

// The services table's row of `unit` (shown without ".service").
const serviceRowPath = (unit) => `//div[@role='row'][.//span[@title=${JSON.stringify(unit)}]]`
const serviceRow = (unit) => By.xpath(serviceRowPath(unit))
// Its text as shown (the driver's own text of an element leaves out cells it
// counts as scrolled away).
const rowText = async (driver, unit) =>
  driver.executeScript('return arguments[0].innerText', await driver.findElement(serviceRow(unit)))

describe('systemd server', { timeout: 900000, skip: systemdUnavailable() ?? false }, () => {
  let driver
  let server

  before(async () => {
    server = await SystemdServer.start()
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    if (server) await server.stop()
  })

  const isActive = async (unit) => (await server.run(`systemctl is-active ${unit} || true`)).stdout.trim()

  test('the Services tab stops and starts a service and shows its log', async () => {
    await addAndConnect(driver, server, NAME, { sudo: true })
    await openModule(driver, 'Processes')
    await click(driver, By.xpath("//button[@role='tab' and contains(normalize-space(),'Services')]"))
    // The table draws only the rows on screen.
    const filter = await driver.wait(until.elementLocated(By.css("input[placeholder='Filter']")), WAIT)
    await filter.sendKeys('cron')
    await driver.wait(until.elementLocated(serviceRow('cron.service')), WAIT, 'no row for cron')
    await screenshot(driver, 'systemd-services')
    assert.match(await rowText(driver, 'cron.service'), /running/)

    // A running service enabled at boot has the most buttons: at common
    // window widths every one is inside the table, and nothing scrolls sideways.
    await atCommonWidths(driver, async (width) => {
      // Each button within the row's last cell and the table's visible width.
      const fit = await driver.executeScript(
        `const row = arguments[0]; const body = row.closest('.data-table-body');
         const cell = row.lastElementChild.getBoundingClientRect();
         const right = Math.min(cell.right, body.getBoundingClientRect().left + body.clientWidth);
         const cut = [...row.querySelectorAll('button')].filter((b) => {
           const box = b.getBoundingClientRect(); return box.left < cell.left || box.right > right });
         return { sideways: body.scrollWidth > body.clientWidth, cut: cut.map((b) => b.getAttribute('aria-label') || b.innerText) }`,
        await driver.findElement(serviceRow('cron.service')),
      )
      assert.deepEqual(fit, { sideways: false, cut: [] }, `at ${width} px`)
    })

    await click(driver, By.xpath(`${serviceRowPath('cron.service')}//button[@aria-label='Stop']`))
    await driver.wait(async () => (await isActive('cron')) === 'inactive', WAIT, 'cron did not stop')
    await driver.wait(
      async () => /dead/.test(await rowText(driver, 'cron.service')),
      WAIT,
      'the row does not show cron stopped',
    )
    await click(driver, By.xpath(`${serviceRowPath('cron.service')}//button[@aria-label='Start']`))
    await driver.wait(async () => (await isActive('cron')) === 'active', WAIT, 'cron did not start')

    await click(driver, By.xpath(`${serviceRowPath('cron.service')}//button[@aria-label='Logs']`))
    // The log opens in a dialog over the page.
    const dialogText = () => driver.executeScript("return document.querySelector('.modal')?.innerText ?? ''")
    await driver.wait(
      async () => /Started cron\.service/.test(await dialogText()),
      WAIT,
      "the log does not show cron's start",
    )
    assert.match(await dialogText(), /Stopped cron\.service/)
    await screenshot(driver, 'systemd-service-log')
    await click(driver, By.css(".modal [aria-label='Close']"))
  })

  test("the Cron page adds a job and follows cron's service and journal", async () => {
    await openModule(driver, 'Cron jobs')
    const badge = By.css("span.badge[title='Service cron']")
    await driver.wait(async () => (await driver.findElements(badge)).length > 0, WAIT, 'no service badge')
    await driver.wait(async () => (await driver.findElement(badge).getText()) === 'cron active', WAIT)

    await click(driver, By.xpath("(//button[normalize-space()='Add job'])[1]"))
    await fill(driver, 'Name (optional)', 'Nightly')
    await fill(driver, 'Schedule', '15 3 * * *')
    await fill(driver, 'Command', 'echo nightly')
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Save']"))
    await driver.wait(async () => (await pageText(driver)).includes('Nightly'), WAIT, 'the job was not listed')
    const crontab = await server.run(`crontab -u ${server.user} -l`)
    assert.equal(crontab.stdout, '# Nightly\n15 3 * * * echo nightly\n')

    // Stopped behind the page's back: the next read says jobs will not run.
    await server.run('systemctl stop cron')
    await click(driver, By.css("button[aria-label='Refresh']"))
    await driver.wait(
      async () => (await pageText(driver)).includes('The cron service (cron) is inactive, so jobs will not run.'),
      WAIT,
      'the stopped service was not named',
    )
    await screenshot(driver, 'systemd-cron-stopped')
    await click(driver, By.xpath("//button[normalize-space()='Log']"))
    const dialogText = () => driver.executeScript("return document.querySelector('.modal')?.innerText ?? ''")
    await driver.wait(
      async () => /Stopped cron\.service/.test(await dialogText()),
      WAIT,
      "the log is not cron's journal",
    )
    await click(driver, By.css(".modal [aria-label='Close']"))
    await server.run('systemctl start cron')
    await click(driver, By.css("button[aria-label='Refresh']"))
    await driver.wait(async () => (await driver.findElement(badge).getText()) === 'cron active', WAIT)
  })

  test('the Overview reboots the server and the tab reconnects to the new boot', async () => {
    const bootId = (await server.run('cat /proc/sys/kernel/random/boot_id')).stdout.trim()
    const boots = server.boots
    await openModule(driver, 'Overview')
    await click(driver, By.css('[data-row="power"] button'))
    await driver.wait(until.elementLocated(byText('div', 'Reboot / shut down')), WAIT)
    await click(driver, byText('button', 'Reboot now'))
    await driver.wait(() => server.boots > boots, 120000, 'the server did not reboot')
    const windowText = () => driver.executeScript('return document.body.innerText')
    await driver.wait(
      async () => (await windowText()).includes('Server is rebooting'),
      WAIT,
      'the tab does not say the server reboots',
    )
    await server.waitUntilUp()
    // The tab's own reconnect: every few seconds until the new boot answers.
    await driver.wait(
      async () => (await windowText()).includes(`${NAME} is back online`),
      180000,
      'the tab did not come back',
    )
    assert.notEqual((await server.run('cat /proc/sys/kernel/random/boot_id')).stdout.trim(), bootId)
    await driver.wait(async () => /Hostname\s+\S/.test(await pageText(driver)), WAIT, 'the overview is empty')
    assert.match(await pageText(driver), new RegExp(`Hostname\\s+${server.machine}`))
    await screenshot(driver, 'systemd-reboot')
  })
})
