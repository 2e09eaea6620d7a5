// The Overview page in the real window shows the test server's host name, its
// system, and memory and disk figures that agree with free and df run on it.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, pageText, screenshot } from './workspace.js'
import { formatBytes } from '../ui/src/utils.js'

// The test server runs on this machine: these are its own figures.
function memoryTotal() {
  const line = execFileSync('free', ['-b'], { encoding: 'utf8' })
    .split('\n')
    .find((l) => l.startsWith('Mem:'))
  return Number(line.split(/\s+/)[1])
}

function rootSize() {
  const [, line] = execFileSync('df', ['-B1', '/'], { encoding: 'utf8' }).trim().split('\n')
  return Number(line.split(/\s+/)[1])
}

describe('overview', { timeout: 180000, skip: sshdUnavailable() ?? false }, () => {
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

  test('shows the host name, the system, memory and the root disk', async () => {
    await addAndConnect(driver, sshd, 'Overview box')
    const hostname = execFileSync('hostname', { encoding: 'utf8' }).trim()
    await driver.wait(
      async () => /Hostname\s+\S/.test(await pageText(driver)) && (await pageText(driver)).includes('Disks'),
      WAIT,
      'the overview did not fill in',
    )
    const text = await pageText(driver)
    assert.match(text, new RegExp(`Hostname\\s+${hostname.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\n`))
    assert.match(text, /Debian GNU\/Linux 12/)
    assert.match(text, /Live usage|Memory/)
    assert.ok(text.includes(` of ${formatBytes(memoryTotal())}`), `memory total ${formatBytes(memoryTotal())}`)
    // The root row of the disks table: mount point, device, usage, used, free, size.
    const rows = await driver.executeScript(
      "return [...document.querySelectorAll('.overview-disks tbody tr')].map((tr) => [...tr.cells].map((td) => td.innerText.trim()))",
    )
    const root = rows.find((cells) => cells[0] === '/')
    assert.ok(root, `no row for / in ${JSON.stringify(rows)}`)
    assert.equal(root.at(-1), formatBytes(rootSize()))
    // The CPU share shows from the second refresh on, 5 s later.
    await driver.wait(async () => /CPU\s+\d+\.\d%/.test(await pageText(driver)), WAIT, 'no CPU share')
    await screenshot(driver, 'overview')
  })
})
