// Streamed commands and calls through the real window's bridge: a task of
// several MiB completes while the window draws no frames (a hidden window
// draws none), a command outlives a reload of its page, and a call the core
// cannot read is still answered.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync, chmodSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, click, openModule, pageText, screenshot } from './workspace.js'

const crontabMissing = () => (process.getuid?.() === 0 ? null : 'writing another account’s crontab needs root')

const badgeText = (driver) =>
  driver.executeScript("return document.querySelector('.modal .badge')?.textContent.trim() ?? ''")

// Runs `script` in the page and resolves with what its promise settles to,
// as { ok, value } or { ok: false, error }.
const settle = (driver, script, ...args) =>
  driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     Promise.resolve((async () => { ${script} })()).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error: String(error) }),
     )`,
    ...args,
  )

async function waitFor(condition, message, timeout = WAIT) {
  const deadline = Date.now() + timeout
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(message)
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

describe(
  'streams through the real window',
  { timeout: 300000, skip: sshdUnavailable() ?? crontabMissing() ?? false },
  () => {
    let driver
    let sshd
    let marks

    before(async () => {
      sshd = await TestSshd.start()
      marks = mkdtempSync(join(tmpdir(), 'tolvanrik-streams-'))
      chmodSync(marks, 0o777)
      // Six MiB of output, well past the core's window of unacknowledged bytes.
      const crontab = `# Big output\n0 0 1 1 * head -c 6291456 /dev/zero | tr '\\0' x | fold -w 120\n`
      execFileSync('crontab', ['-u', sshd.user, '-'], { input: crontab })
      driver = await openApplication()
      await addAndConnect(driver, sshd, 'Streams box')
    })

    after(async () => {
      if (driver) await driver.quit()
      if (sshd) {
        sshd.removeCrontab()
        await sshd.stop()
      }
      if (marks) rmSync(marks, { recursive: true, force: true })
    })

    test('a task of several MiB completes while no frame is drawn', async () => {
      await openModule(driver, 'Cron jobs')
      await driver.wait(async () => (await pageText(driver)).includes('Big output'), WAIT, 'the job was not listed')
      // From here on the window draws no frames, as when it is hidden.
      await driver.executeScript('window.requestAnimationFrame = () => 0')
      await click(driver, By.xpath("(//button[@aria-label='Run now'])[1]"))
      await click(driver, By.xpath("//div[contains(@class,'modal')]//button[normalize-space()='Run']"))
      await driver.wait(async () => !/^(|Running)$/.test(await badgeText(driver)), 120000, 'the task never ended')
      assert.equal(await badgeText(driver), 'Completed')
      await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Close']"))
    })

    test('a call whose text the core cannot read is answered, and later calls still are', async () => {
      const answer = await settle(
        driver,
        "return window.__TOLVANRIK__.invoke('term_write', { termId: 'nothing', data: 'a\\ud800' })",
      )
      assert.equal(answer.ok, false)
      assert.match(answer.error, /^The call could not be read: .*surrogate/)
      const next = await settle(
        driver,
        "return window.__TOLVANRIK__.invoke('term_write', { termId: 'nothing', data: 'a' })",
      )
      assert.deepEqual(next, { ok: false, error: 'Terminal closed' })
    })

    test('a streamed command runs to its end when the page reloads', async () => {
      const go = join(marks, 'go')
      const done = join(marks, 'done')
      // A connection and a stream of the page's own, its channel held to the
      // page's window as the bridge does for every channel.
      const started = await settle(
        driver,
        `const bridge = window.__TOLVANRIK__
       const [profile] = (await bridge.invoke('servers_list', {})).filter((p) => p.name === 'Streams box')
       await bridge.invoke('ssh_connect', { connId: 'streams-e2e', serverId: profile.id })
       const onData = new bridge.Channel()
       onData.onmessage = () => new Promise(() => {})
       bridge.invoke('ssh_exec_stream', { connId: 'streams-e2e', jobId: 'streams-e2e', cmd: arguments[0], onData })
       return true`,
        `while [ ! -e '${go}' ]; do sleep 0.1; done; head -c 3000000 /dev/zero; : > '${done}'`,
      )
      assert.deepEqual(started, { ok: true, value: true })
      await driver.navigate().refresh()
      await driver.wait(async () => (await driver.executeScript('return document.readyState')) === 'complete', WAIT)
      execFileSync('touch', [go])
      await waitFor(() => existsSync(done), 'the command did not run to its end after the reload', 60000)
      await screenshot(driver, 'streams-after-reload')
    })
  },
)
