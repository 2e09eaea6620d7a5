// The real window under Xvfb, driven over WebDriver: its size, the real
// command bridge and the navigation policy.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'

import { writeFileSync } from 'node:fs'
import { join } from 'node:path'

import { dragFiles, openApplication, PAGE_URL } from './application.js'

describe('the main window', { timeout: 120000 }, () => {
  let driver

  before(async () => {
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
  })

  test('shows our own page titled Tolvanrik', async () => {
    assert.equal(await driver.getCurrentUrl(), PAGE_URL)
    assert.equal(await driver.getTitle(), 'Tolvanrik')
  })

  test('opens at 1360 x 860 and is never smaller than 960 x 600', async () => {
    const opened = await driver.manage().window().getRect()
    assert.deepEqual([opened.width, opened.height], [1360, 860])

    await driver.manage().window().setRect({ width: 500, height: 400 })
    const shrunk = await driver.manage().window().getRect()
    assert.deepEqual([shrunk.width, shrunk.height], [960, 600])

    await driver.manage().window().setRect({ width: 1200, height: 700 })
    const resized = await driver.manage().window().getRect()
    assert.deepEqual([resized.width, resized.height], [1200, 700])
  })

  test('a command call through the bridge resolves with its result', async () => {
    const outcome = await settle(driver, "window.__TOLVANRIK__.invoke('job_cancel', { jobId: 'x' })")
    assert.deepEqual(outcome, { ok: true, value: null })
  })

  test('an unknown command and a bad argument reject', async () => {
    const unknown = await settle(driver, "window.__TOLVANRIK__.invoke('no_such_command', {})")
    assert.deepEqual(unknown, { ok: false, error: 'command no_such_command not found' })

    const bad = await settle(driver, "window.__TOLVANRIK__.invoke('job_cancel', { jobId: 5 })")
    assert.equal(bad.ok, false)
    assert.match(bad.error, /jobId/)
  })

  test('the application version comes from the native side', async () => {
    assert.deepEqual(await settle(driver, "window.__TOLVANRIK__.plugin('app:version')"), { ok: true, value: '0.1.0' })
  })

  test('navigation to an outside address is refused', async () => {
    await driver.executeScript("window.location.href = 'http://127.0.0.1:9/'")
    await driver.sleep(1000)
    assert.equal(await driver.getCurrentUrl(), PAGE_URL)
    // Still the same document, with a working bridge.
    assert.deepEqual(await settle(driver, "window.__TOLVANRIK__.invoke('job_cancel', { jobId: 'y' })"), {
      ok: true,
      value: null,
    })
  })

  test('files dropped on the window arrive as drag-drop events with their paths', async () => {
    await driver.executeScript(`
      window.drops = []
      window.pageDragEvents = 0
      window.__TOLVANRIK__.listen('drag-drop', (event) => window.drops.push(event.payload))
      for (const type of ['dragenter', 'dragover', 'drop'])
        document.addEventListener(type, () => window.pageDragEvents++, true)
    `)
    const rect = await driver.manage().window().getRect()
    const file = join(process.env.HOME, 'dropped file.txt')
    writeFileSync(file, 'dropped')
    const code = await dragFiles([rect.x + rect.width + 40, rect.y + 40], [rect.x + 300, rect.y + 200], [file])
    assert.equal(code, 0, 'the drag did not end')
    await driver.wait(
      async () => (await driver.executeScript('return window.drops.length && window.drops.at(-1).type')) === 'drop',
      5000,
    )

    const drops = await driver.executeScript('return window.drops')
    const types = drops.map((drop) => drop.type)
    assert.equal(types[0], 'enter')
    assert.equal(types.at(-1), 'drop')
    assert.ok(
      types.slice(1, -1).every((type) => type === 'over'),
      types.join(' '),
    )
    for (const drop of drops) assert.deepEqual(drop.paths, [file])
    const { position } = drops.at(-1)
    assert.ok(Math.abs(position.x - 300) <= 2 && Math.abs(position.y - 200) <= 2, JSON.stringify(position))
    // The page itself saw none of it.
    assert.equal(await driver.executeScript('return window.pageDragEvents'), 0)
  })

  test('an inline script is not run: the page admits only its own files', async () => {
    await driver.executeScript(`
      window.inlineRan = false
      const script = document.createElement('script')
      script.textContent = 'window.inlineRan = true'
      document.head.appendChild(script)
    `)
    await driver.sleep(200)
    assert.equal(await driver.executeScript('return window.inlineRan'), false)
  })
})

// Runs a promise expression in the page and reports how it settled.
function settle(driver, expression) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    Promise.resolve()
      .then(() => ${expression})
      .then((value) => done({ ok: true, value: value === undefined ? null : value }),
            (error) => done({ ok: false, error: error instanceof Error ? error.message : error }))
  `)
}
