// The Cron page in the real window: a job added there lands in the test
// account's crontab with its next runs shown, is disabled, and is removed again.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { By, until } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, byText, click, fill, openModule, pageText, screenshot } from './workspace.js'
import { cronUnavailable, startCronDaemon } from '../ui/src/modules/cron/testing/cronDaemon.js'

const listCrontab = (user) => {
  try {
    return execFileSync('crontab', ['-u', user, '-l'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString()
  } catch {
    return ''
  }
}

describe('cron', { timeout: 180000, skip: sshdUnavailable() ?? cronUnavailable() ?? false }, () => {
  let driver
  let sshd
  let daemon

  before(async () => {
    daemon = await startCronDaemon()
    sshd = await TestSshd.start()
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    if (sshd) {
      sshd.removeCrontab()
      await sshd.stop()
    }
    if (daemon) await daemon.stop()
  })

  test('a job added on the page is in crontab -l with its next runs, and is deleted again', async () => {
    await addAndConnect(driver, sshd, 'Cron box')
    await openModule(driver, 'Cron jobs')
    const empty = `No cron jobs for ${sshd.user}`
    await driver.wait(async () => (await pageText(driver)).includes(empty), WAIT, 'the empty crontab was not shown')

    await click(driver, By.xpath("(//button[normalize-space()='Add job'])[1]"))
    await fill(driver, 'Name (optional)', 'E2E ping')
    await fill(driver, 'Schedule', '*/10 * * * *')
    await fill(driver, 'Command', 'echo e2e-cron-ping')
    const preview = await driver.wait(until.elementLocated(By.css('.cron-next')), WAIT)
    await driver.wait(async () => /Every 10 minutes\. Next runs: .+\(UTC\)/.test(await preview.getText()), WAIT)
    await screenshot(driver, 'cron-editor')
    await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Save']"))

    await driver.wait(async () => (await pageText(driver)).includes('E2E ping'), WAIT, 'the job was not listed')
    assert.equal(listCrontab(sshd.user), '# E2E ping\n*/10 * * * * echo e2e-cron-ping\n')
    const text = await pageText(driver)
    assert.match(text, /Every 10 minutes/)
    assert.match(text, /(today|\d{4}-\d\d-\d\d) \d\d:[0-5]0/)
    await screenshot(driver, 'cron-list')

    await click(driver, By.css("input[aria-label='Disable job']"))
    const disabled = '# E2E ping\n# */10 * * * * echo e2e-cron-ping\n'
    await driver.wait(async () => listCrontab(sshd.user) === disabled, WAIT, 'the job was not disabled')
    await driver.wait(
      async () => /Next run[\s\S]*—/.test(await pageText(driver)),
      WAIT,
      'a disabled job shows a next run',
    )

    await click(driver, byText('button', 'System cron'))
    await driver.wait(async () => (await pageText(driver)).includes('System crontab (has an extra user column)'), WAIT)
    await screenshot(driver, 'cron-system')
    await click(driver, byText('button', 'User crontabs'))

    await click(driver, By.css("button[aria-label='Delete']"))
    await click(driver, By.xpath("//div[contains(@class,'modal')]//button[normalize-space()='Delete']"))
    await driver.wait(async () => (await pageText(driver)).includes(empty), WAIT, 'the job was not deleted')
    assert.equal(listCrontab(sshd.user).trim(), '')
  })
})
