// The file manager against the test server on loopback, in the real window:
// a folder of 10,000 entries listed, parsed and on screen; sorting, filtering
// and selecting all of it; a 2 MiB text file opened and saved. Beside it,
// `ls -la` of the same folder over OpenSSH's ssh, in the same run. Not part of
// the tests; run it by hand, as root (throw-away account), on cores of its own:
//
//   taskset -c 5-7 e2e/run build/bin/tolvanrik bench/files.bench.js
//
// Each figure is taken ROUNDS times: its median and range. Figures go to
// standard output as "# bench ..." lines, the machine's load before and after.
import { test } from 'node:test'
import { execFileSync, spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createRequire } from 'node:module'

import { openApplication } from '../e2e/application.js'
import { TestSshd } from '../e2e/sshd.js'
import { WAIT, addAndConnect, click, openModule } from '../e2e/workspace.js'
import { printMachine } from './machine.js'

// The WebDriver client is installed for the end-to-end tests, beside them.
const { By, Key, until } = createRequire(new URL('../e2e/package.json', import.meta.url))('selenium-webdriver')

const ENTRIES = 10000
const ROUNDS = 5

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
const report = (what, values, unit = 'ms') =>
  console.log(
    `# bench ${what}: median ${median(values).toFixed(0)} ${unit}, range ${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)}, all ${values.map((v) => v.toFixed(0)).join(' ')}`,
  )

// In the page: the time from the next trusted key or mouse event of `type` to
// the frame after the table (or the editor) has changed, or until `done()`
// holds when it is given.
const ARM = `
  const [type, until] = arguments
  // The page admits no evaluated code, so the end is described, not written.
  const done = until
    ? () =>
        (!until.status ||
          (document.querySelector('.files-status')?.textContent.trim() === until.status &&
            document.querySelectorAll('.data-table-row').length > 0)) &&
        (!until.textLength ||
          (document.querySelector("textarea[aria-label='File content']")?.value.length ?? 0) > until.textLength) &&
        (!until.toast ||
          ([...document.querySelectorAll('.toast')].some((t) => t.textContent.includes(until.toast)) &&
            !document.querySelector('.badge.info')))
    : null
  window.__bench = null
  let start = 0
  const finish = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    window.__bench = performance.now() - start
  }))
  const onEvent = (event) => {
    if (start) return
    start = performance.now()
    window.removeEventListener(type, onEvent, true)
    if (done) {
      const poll = () => (done() ? finish() : setTimeout(poll, 2))
      poll()
    } else {
      const observer = new MutationObserver(() => {
        observer.disconnect()
        finish()
      })
      observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
    }
  }
  window.addEventListener(type, onEvent, true)
`

async function measure(driver, type, act, done = null) {
  await driver.executeScript(ARM, type, done)
  await act()
  return driver.wait(async () => driver.executeScript('return window.__bench'), WAIT)
}

const statusIs = (status) => ({ status })

test('file manager speed', { timeout: 600000 }, async () => {
  printMachine('before')
  const sshd = await TestSshd.start()
  const keys = mkdtempSync(join(tmpdir(), 'files-bench-'))
  let driver
  try {
    const home = `/home/${sshd.user}`
    const big = `${home}/big`
    execFileSync('sh', [
      '-c',
      `mkdir -p ${big} && cd ${big} && seq -f 'entry-%05g.log' 1 ${ENTRIES} | xargs touch && head -c 1600000 /dev/urandom | base64 | head -c 2097152 > ${home}/two-mib.txt && chown -R ${sshd.user}: ${home}`,
    ])
    // OpenSSH's client logs in with a key; one connection, reused, as the window does.
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(keys, 'id')])
    mkdirSync(`${home}/.ssh`, { recursive: true })
    writeFileSync(`${home}/.ssh/authorized_keys`, readFileSync(join(keys, 'id.pub')))
    execFileSync('chown', ['-R', `${sshd.user}:`, `${home}/.ssh`])
    const ssh = (command) =>
      spawnSync(
        'ssh',
        [
          ...['-i', join(keys, 'id'), '-p', String(sshd.port), '-o', 'StrictHostKeyChecking=no'],
          ...['-o', 'UserKnownHostsFile=/dev/null', '-o', 'BatchMode=yes', '-o', 'LogLevel=ERROR'],
          ...['-o', 'ControlMaster=auto', '-o', `ControlPath=${join(keys, 'control')}`, '-o', 'ControlPersist=120'],
          `${sshd.user}@127.0.0.1`,
          command,
        ],
        { encoding: 'utf8', maxBuffer: 64e6 },
      )
    const lsTimes = []
    ssh('true')
    for (let i = 0; i < ROUNDS; i++) {
      const start = performance.now()
      const out = ssh(`ls -la ${big}`)
      lsTimes.push(performance.now() - start)
      if (out.stdout.split('\n').length < ENTRIES) throw new Error(`ls -la failed: ${out.stderr}`)
    }
    ssh('-O exit')
    report(`ls -la of ${ENTRIES} entries over ssh (connection reused)`, lsTimes)

    driver = await openApplication()
    await addAndConnect(driver, sshd, 'Bench box')
    await openModule(driver, 'Files')
    await driver.wait(until.elementLocated(By.css('.files-crumbs')), WAIT)

    const listTimes = []
    const driverTimes = []
    for (let i = 0; i < ROUNDS; i++) {
      await click(driver, By.css("button[aria-label='Home']"))
      await driver.wait(
        async () => (await driver.findElement(By.css('.files-status')).getText()).match(/^\d+ items$/),
        WAIT,
      )
      await click(driver, By.css('.files-crumbs'))
      const input = await driver.wait(until.elementLocated(By.css("input[aria-label='Path']")), WAIT)
      // The text is erased key by key, not selected with Ctrl+A: WebKitWebDriver
      // keeps a chord's Ctrl held for the keys after it, and Ctrl+T (the "t" of
      // the path) shows the server list.
      const old = await input.getAttribute('value')
      await input.sendKeys(Key.END, Key.BACK_SPACE.repeat(old.length), big)
      // In the page from the Enter to the frame with the rows; from here, with
      // the driver's own round trips inside, as an upper bound.
      const start = performance.now()
      listTimes.push(
        await measure(driver, 'keydown', () => input.sendKeys(Key.ENTER).catch(() => {}), statusIs(`${ENTRIES} items`)),
      )
      let status = ''
      await driver.wait(
        async () => (status = await driver.findElement(By.css('.files-status')).getText()) === `${ENTRIES} items`,
        WAIT,
        () => `the status shows ${JSON.stringify(status)}`,
      )
      driverTimes.push(performance.now() - start)
    }

    report(`${ENTRIES} entries listed, parsed and on screen`, listTimes)
    report('the same, seen from the driver (its round trips included)', driverTimes)
    const sortTimes = []
    for (const label of ['Size', 'Size', 'Name', 'Name', 'Modified']) {
      const header = await driver.findElement(
        By.xpath(`//div[@role='columnheader'][normalize-space()!=''][starts-with(normalize-space(), '${label}')]`),
      )
      sortTimes.push(await measure(driver, 'click', () => header.click()))
    }

    report('sort by a header click, to the next frame', sortTimes)
    const filter = await driver.findElement(By.css("input[aria-label='Filter']"))
    const filterTimes = []
    for (const key of ['9', Key.BACK_SPACE, '1', Key.BACK_SPACE, '5']) {
      filterTimes.push(await measure(driver, 'keydown', () => filter.sendKeys(key)))
    }
    await filter.sendKeys(Key.BACK_SPACE)

    report('one filter keystroke, to the next frame', filterTimes)
    const selectTimes = []
    for (let i = 0; i < ROUNDS; i++) {
      await driver.findElement(By.css('.data-table-row')).click()
      const body = await driver.findElement(By.css('.data-table-body'))
      selectTimes.push(
        await measure(
          driver,
          'keydown',
          () => body.sendKeys(Key.chord(Key.CONTROL, 'a')),
          statusIs(`${ENTRIES} items, ${ENTRIES} selected (0 B)`),
        ),
      )
    }

    // The editor: open a 2 MiB text file and save it.
    await click(driver, By.css("button[aria-label='Home']"))
    const fileRow = By.xpath("//div[@role='row'][.//span[normalize-space()='two-mib.txt']]")
    await driver.wait(until.elementLocated(fileRow), WAIT)
    const openTimes = []
    const saveTimes = []
    const twoMib = `${home}/two-mib.txt`
    const original = readFileSync(twoMib)
    for (let i = 0; i < ROUNDS; i++) {
      // A saved file is a byte longer, past what the editor opens whole.
      writeFileSync(twoMib, original)
      const element = await driver.findElement(fileRow)
      openTimes.push(
        await measure(driver, 'dblclick', () => driver.actions().doubleClick(element).perform(), {
          textLength: 2000000,
        }),
      )
      const area = await driver.findElement(By.css("textarea[aria-label='File content']"))
      await area.sendKeys('x')
      saveTimes.push(
        await measure(driver, 'keydown', () => area.sendKeys(Key.chord(Key.CONTROL, 's')), {
          toast: 'Saved two-mib.txt',
        }),
      )
      await driver.executeScript("document.querySelectorAll('.toast').forEach((t) => t.click())")
      await click(driver, By.xpath("//footer[contains(@class,'modal-footer')]//button[normalize-space()='Close']"))
      await driver.wait(async () => !(await driver.findElements(By.css('textarea'))).length, WAIT)
    }

    report(`select all ${ENTRIES} (Ctrl+A), to the next frame`, selectTimes)
    report('a 2 MiB text file opened (double click to text shown)', openTimes)
    report('a 2 MiB text file saved (Ctrl+S to saved)', saveTimes)
    printMachine('after')
  } finally {
    if (driver) await driver.quit()
    await sshd.stop()
    rmSync(keys, { recursive: true, force: true })
  }
})
