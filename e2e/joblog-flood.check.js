// A streamed command that floods its task log, checked in the real window and
// run by hand (it prints its figures):
//   e2e/run build/bin/tolvanrik e2e/joblog-flood.check.js
// Cron's "Run now" on `yes`: the log follows, Cancel task answers at once,
// a flood that ends by itself is over soon after, and the web process stays
// within its bound meanwhile.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { By } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, byText, click, openModule, pageText, screenshot } from './workspace.js'
import { applicationProcesses, sampleMemory } from './flood.js'

const FLOOD_SECONDS = Number(process.env.FLOOD_SECONDS ?? 8)
const BOUNDS_MIB = { web: 400, core: 200 }
const crontabMissing = () => (process.getuid?.() === 0 ? null : 'writing another account’s crontab needs root')

const badgeText = (driver) =>
  driver.executeScript("return document.querySelector('.modal .badge')?.textContent.trim() ?? ''")

// Milliseconds until the log's badge reads `text`.
async function waitForBadge(driver, pattern, timeout) {
  const start = performance.now()
  await driver.wait(async () => pattern.test(await badgeText(driver)), timeout, `the badge never read ${pattern}`)
  return performance.now() - start
}

describe('a flooding task log', { timeout: 300000, skip: sshdUnavailable() ?? crontabMissing() ?? false }, () => {
  let driver
  let sshd
  let memory

  before(async () => {
    sshd = await TestSshd.start()
    const crontab = `# Flood\n0 0 1 1 * timeout ${FLOOD_SECONDS} yes\n# Wide flood\n0 0 1 1 * timeout ${FLOOD_SECONDS} yes "$(head -c 200 /dev/zero | tr '\\0' x)"\n`
    execFileSync('crontab', ['-u', sshd.user, '-'], { input: crontab })
    driver = await openApplication()
    memory = sampleMemory(applicationProcesses())
    await addAndConnect(driver, sshd, 'Flood log box')
    await openModule(driver, 'Cron jobs')
    await driver.wait(async () => (await pageText(driver)).includes('Wide flood'), WAIT, 'the jobs were not listed')
  })

  after(async () => {
    memory?.stop()
    if (driver) await driver.quit()
    if (sshd) {
      sshd.removeCrontab()
      await sshd.stop()
    }
  })

  async function runNow(row) {
    await click(driver, By.xpath(`(//button[@aria-label='Run now'])[${row}]`))
    await click(driver, By.xpath("//div[contains(@class,'modal')]//button[normalize-space()='Run']"))
    await waitForBadge(driver, /Running/, WAIT)
  }

  function report(name, figures) {
    const { web, core, rss } = memory.peak
    console.log(
      `# ${name}: ${JSON.stringify(figures)}; peak shares web ${web.toFixed(0)} MiB, core ${core.toFixed(0)} MiB; ` +
        `resident web ${rss.web.toFixed(0)} MiB, core ${rss.core.toFixed(0)} MiB`,
    )
    assert.ok(web < BOUNDS_MIB.web, `the web process reached ${web.toFixed(0)} MiB`)
    assert.ok(core < BOUNDS_MIB.core, `the core reached ${core.toFixed(0)} MiB`)
  }

  for (const [row, name] of [
    [1, 'short lines'],
    [2, 'long lines'],
  ])
    test(`${name}: the flood ends soon after the command, and Cancel task answers at once`, async () => {
      await runNow(row)
      const start = performance.now()
      const ended = await waitForBadge(driver, /Failed \(exit 124\)/, (FLOOD_SECONDS + 20) * 1000)
      const toEnd = performance.now() - start
      // The log followed the output to its end.
      await new Promise((resolve) => setTimeout(resolve, 500))
      const fromEnd = await driver.executeScript(
        "const el = document.querySelector('.job-log-output'); return el.scrollHeight - el.scrollTop - el.clientHeight",
      )
      assert.ok(fromEnd < 40, `the log stopped ${fromEnd} px above its end`)
      await screenshot(driver, `joblog-flood-${row}`)
      await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Close']"))

      await runNow(row)
      await new Promise((resolve) => setTimeout(resolve, (FLOOD_SECONDS / 2) * 1000))
      const cancelled = performance.now()
      await click(driver, byText('button', 'Cancel task'))
      await waitForBadge(driver, /Cancelled/, WAIT)
      const toCancel = performance.now() - cancelled
      await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Close']"))
      report(name, { endMs: Math.round(toEnd), badgeWaitMs: Math.round(ended), cancelMs: Math.round(toCancel) })
    })
})
