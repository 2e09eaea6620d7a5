// The window's own close button while an upload runs: the window asks first,
// naming the transfer; after "Close anyway" the upload is cancelled the clean
// way (its partial file on the server removed) and the process ends. The close
// comes from the X server (WM_DELETE_WINDOW), as a window manager sends it.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { closeSync, existsSync, ftruncateSync, openSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { By, until } from 'selenium-webdriver'

import { applicationPid, askWindowToClose, dragFiles, openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, byText, click, openModule, screenshot } from './workspace.js'

// A process that ended but is not yet reaped counts as ended.
function alive(pid) {
  try {
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'))
  } catch {
    return false
  }
}

// The account's SFTP server processes (one per SFTP channel), which the
// test pauses so that the upload is still under way when the window closes.
function sftpServers(user) {
  const uid = readFileSync('/etc/passwd', 'utf8')
    .split('\n')
    .map((line) => line.split(':'))
    .find((fields) => fields[0] === user)?.[2]
  const pids = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      if (readFileSync(`/proc/${entry}/comm`, 'utf8').trim() !== 'sftp-server') continue
      const status = readFileSync(`/proc/${entry}/status`, 'utf8')
      if (status.match(/^Uid:\s+(\d+)/m)?.[1] === uid) pids.push(Number(entry))
    } catch {
      // gone meanwhile
    }
  }
  return pids
}

const partFiles = (folder, name) =>
  readdirSync(folder).filter((file) => file.startsWith(`.${name}.`) && file.endsWith('.part'))

describe('closing the window while a transfer runs', { timeout: 240000, skip: sshdUnavailable() ?? false }, () => {
  let driver
  let sshd
  let paused = []

  before(async () => {
    sshd = await TestSshd.start()
    driver = await openApplication()
  })

  after(async () => {
    for (const pid of paused) {
      try {
        process.kill(pid, 'SIGCONT')
      } catch {
        // ended
      }
    }
    // The window is gone when the test passed: the session with it.
    if (driver) await driver.quit().catch(() => {})
    if (sshd) await sshd.stop()
  })

  test('asks naming the upload, cancels it without a partial file left, and ends the process', async () => {
    const pid = applicationPid()
    assert.ok(pid, 'the application process was not found')
    await addAndConnect(driver, sshd, 'Upload box')
    const home = `/home/${sshd.user}`
    writeFileSync(join(home, 'notes.txt'), 'a file to show\n')
    await openModule(driver, 'Files')
    await driver.wait(
      until.elementLocated(By.xpath("//div[@role='row'][.//span[normalize-space()='notes.txt']]")),
      WAIT,
    )
    const table = await driver.findElement(By.css('.files-table'))

    // Large and sparse: read fast here, it takes long to write over there.
    const local = join(process.env.HOME, 'huge.bin')
    const fd = openSync(local, 'w')
    ftruncateSync(fd, 8 * 1024 ** 3)
    closeSync(fd)
    const rect = await driver.manage().window().getRect()
    const box = await table.getRect()
    const code = await dragFiles(
      [rect.x + rect.width + 40, rect.y + 40],
      [rect.x + box.x + 200, rect.y + box.y + 100],
      [local],
    )
    assert.equal(code, 0, 'the drag did not end')
    await driver.wait(() => partFiles(home, 'huge.bin').length > 0, WAIT, 'the upload did not start')
    paused = sftpServers(sshd.user)
    assert.ok(paused.length > 0, 'no SFTP server process of the account')
    for (const server of paused) process.kill(server, 'SIGSTOP')

    askWindowToClose()
    const question = await driver.wait(
      until.elementLocated(By.xpath("//div[@role='dialog'][.//*[normalize-space()='Close Tolvanrik?']]")),
      WAIT,
      'the window did not ask',
    )
    assert.match(await question.getText(), /1 transfer still running on 1 server\. Closing cancels it\./)
    await screenshot(driver, 'window-close-question')
    assert.ok(alive(pid), 'the window closed before the answer')

    await click(driver, byText('button', 'Close anyway'))
    // The server goes on, so that the cancellation can remove the partial file.
    for (const server of paused) process.kill(server, 'SIGCONT')
    paused = []
    const deadline = Date.now() + 60000
    while (alive(pid) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100))
    assert.equal(alive(pid), false, 'the process did not end')
    assert.deepEqual(partFiles(home, 'huge.bin'), [], 'a partial file was left on the server')
    assert.equal(existsSync(join(home, 'huge.bin')), false, 'the cancelled upload left its file')
  })
})
