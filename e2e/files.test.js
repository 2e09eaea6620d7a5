// The file manager in the real window: browse into a folder, create, rename
// and delete a file, edit and save a text file, upload a file dropped from
// the desktop and download it back. The native folder chooser is out of
// WebDriver's reach: under --automation, --dialog-folder= answers it.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { By, Key, until } from 'selenium-webdriver'

import { dragFiles, openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, byText, click, fill, openModule, pageText, screenshot } from './workspace.js'

const row = (name) => By.xpath(`//div[@role='row'][.//span[normalize-space()=${JSON.stringify(name)}]]`)
const dialogButton = (text) =>
  By.xpath(`//footer[contains(@class,'modal-footer')]//button[normalize-space()=${JSON.stringify(text)}]`)

// The editor and its questions sit over the page, at the end of the body.
async function waitForBodyText(driver, text, present = true) {
  await driver.wait(
    async () => (await driver.executeScript('return document.body.innerText')).includes(text) === present,
    WAIT,
    `${JSON.stringify(text)} did not ${present ? 'appear' : 'go'}`,
  )
}

async function waitForText(driver, text, present = true) {
  await driver.wait(
    async () => (await pageText(driver)).includes(text) === present,
    WAIT,
    `${JSON.stringify(text)} did not ${present ? 'appear' : 'go'}`,
  )
}

describe('files', { timeout: 240000, skip: sshdUnavailable() ?? false }, () => {
  let driver
  let sshd
  let work
  let downloads

  before(async () => {
    sshd = await TestSshd.start()
    work = `/home/${sshd.user}/work`
    mkdirSync(work, { recursive: true })
    writeFileSync(join(work, 'notes.txt'), 'first line\n')
    execFileSync('chown', ['-R', `${sshd.user}:`, work])
    downloads = join(process.env.HOME, 'downloads')
    mkdirSync(downloads, { recursive: true })
    driver = await openApplication({ args: [`--dialog-folder=${downloads}`] })
  })

  after(async () => {
    if (driver) await driver.quit()
    if (sshd) await sshd.stop()
  })

  test('browse, create, rename, delete, edit, upload and download', async () => {
    await addAndConnect(driver, sshd, 'File box')
    await openModule(driver, 'Files')
    await driver
      .actions()
      .doubleClick(await driver.wait(until.elementLocated(row('work')), WAIT))
      .perform()
    await driver.wait(until.elementLocated(row('notes.txt')), WAIT)
    await waitForText(driver, '1 items')

    await click(driver, byText('button', 'New file'))
    await fill(driver, 'File name', 'fresh.txt')
    await click(driver, dialogButton('Save'))
    await driver.wait(until.elementLocated(row('fresh.txt')), WAIT)
    assert.ok(existsSync(join(work, 'fresh.txt')))

    await driver
      .actions()
      .contextClick(await driver.findElement(row('fresh.txt')))
      .perform()
    await click(driver, By.xpath("//div[@role='menu']//button[normalize-space()='Rename']"))
    await fill(driver, 'New name', 'renamed.txt')
    await click(driver, dialogButton('Rename'))
    await driver.wait(until.elementLocated(row('renamed.txt')), WAIT)
    assert.ok(existsSync(join(work, 'renamed.txt')) && !existsSync(join(work, 'fresh.txt')))

    await click(driver, row('renamed.txt'))
    await click(driver, By.css("button[aria-label='Delete']"))
    await click(driver, dialogButton('Delete'))
    await waitForText(driver, 'renamed.txt', false)
    assert.ok(!existsSync(join(work, 'renamed.txt')))

    await driver
      .actions()
      .doubleClick(await driver.findElement(row('notes.txt')))
      .perform()
    const area = await driver.wait(until.elementLocated(By.css("textarea[aria-label='File content']")), WAIT)
    await driver.wait(async () => (await area.getAttribute('value')) === 'first line\n', WAIT)
    await area.sendKeys(Key.END, 'second line', Key.chord(Key.CONTROL, 's'))
    await driver.wait(
      async () => (await driver.executeScript('return document.body.innerText')).includes('Saved notes.txt'),
      WAIT,
    )
    assert.equal(readFileSync(join(work, 'notes.txt'), 'utf8'), 'first line\nsecond line')
    await screenshot(driver, 'files-editor')
    await click(driver, dialogButton('Close'))

    // A file dragged from outside the window onto the list.
    const payload = randomBytes(300000)
    const local = join(process.env.HOME, 'upload.bin')
    writeFileSync(local, payload)
    const rect = await driver.manage().window().getRect()
    const table = await driver.findElement(By.css('.files-table')).getRect()
    const code = await dragFiles(
      [rect.x + rect.width + 40, rect.y + 40],
      [rect.x + table.x + 200, rect.y + table.y + 100],
      [local],
    )
    assert.equal(code, 0, 'the drag did not end')
    await driver.wait(until.elementLocated(row('upload.bin')), WAIT)
    await waitForText(driver, 'Done')
    assert.deepEqual(readFileSync(join(work, 'upload.bin')), payload)

    await click(driver, row('upload.bin'))
    assert.match(await pageText(driver), /\d+ items, 1 selected \(293\.0 KB\)/)

    await click(driver, byText('button', 'Download'))
    const done = By.xpath(
      "//section[@aria-label='Transfers']//span[contains(@class,'transfer-state')][normalize-space()='Done']",
    )
    await driver.wait(async () => (await driver.findElements(done)).length === 2, WAIT, 'the download did not end')
    assert.deepEqual(readFileSync(join(downloads, 'upload.bin')), payload)
    await screenshot(driver, 'files')
  })

  test('an edit saved after the file changed on the server asks first, and keeps CR LF', async () => {
    // The driver keeps the last chord's Ctrl held: let go of every key first.
    await driver.actions().clear()
    const path = join(work, 'app.conf')
    writeFileSync(path, 'a=1\r\nb=2\r\n')
    execFileSync('chown', [`${sshd.user}:`, path])
    await click(driver, By.css("button[aria-label='Refresh']"))
    await driver
      .actions()
      .doubleClick(await driver.wait(until.elementLocated(row('app.conf')), WAIT))
      .perform()
    const area = await driver.wait(until.elementLocated(By.css("textarea[aria-label='File content']")), WAIT)
    await driver.wait(async () => (await area.getAttribute('value')) === 'a=1\nb=2\n', WAIT, 'the file did not load')

    // Someone else writes the file meanwhile.
    writeFileSync(path, 'a=server\r\n')
    await area.sendKeys(Key.END, 'c=3')
    await driver.wait(async () => (await area.getAttribute('value')) === 'a=1\nb=2\nc=3', WAIT, 'the edit did not land')
    await area.sendKeys(Key.chord(Key.CONTROL, 's'))
    await waitForBodyText(driver, 'was changed on the server since it was opened')
    await screenshot(driver, 'files-changed-on-server')
    assert.equal(readFileSync(path, 'utf8'), 'a=server\r\n')

    await click(driver, By.xpath("//div[@role='alertdialog']//button[normalize-space()='Cancel']"))
    await waitForBodyText(driver, 'was changed on the server since it was opened', false)
    assert.equal(await area.getAttribute('value'), 'a=1\nb=2\nc=3')

    await driver.actions().clear()
    await area.sendKeys(Key.chord(Key.CONTROL, 's'))
    await click(driver, By.xpath("//div[@role='alertdialog']//button[normalize-space()='Overwrite']"))
    await waitForBodyText(driver, 'Saved app.conf')
    assert.equal(readFileSync(path, 'utf8'), 'a=1\r\nb=2\r\nc=3')
    await click(driver, dialogButton('Close'))
  })
})
