// Terminals in the real window: a local shell in a local tab, and a shell on
// a server added and connected through the page, each typed into and read
// back from the emulator's screen.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { By } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, click, openModule } from './workspace.js'
import { applicationProcesses, screenText, typeLine, visibleTerminal } from './flood.js'

describe('terminals', { timeout: 300000 }, () => {
  let driver

  before(async () => {
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
  })

  // Types a line into the emulator on screen once its shell has printed
  // something, and waits until `expected` shows on its screen.
  async function runInTerminal(line, expected) {
    const host = await visibleTerminal(driver)
    await driver.wait(async () => (await screenText(driver, host)).trim().length > 0, WAIT, 'the shell printed nothing')
    await typeLine(driver, host, line)
    try {
      await driver.wait(async () => (await screenText(driver, host)).includes(expected), WAIT)
    } catch (error) {
      error.message = `no "${expected}" on screen, which shows ${JSON.stringify(await screenText(driver, host))}`
      throw error
    }
  }

  test('a local tab runs echo in a local shell', async () => {
    await click(driver, By.css("[aria-label='New local terminal']"))
    // The arithmetic keeps the expected text out of the echoed input.
    await runInTerminal('echo "tolvan$((40+2))rik"', 'tolvan42rik')
    // What the window sets for its web process alone (the script engine's
    // memory; painting on the processor here) stays out of the shell.
    const inherited = `${process.env.JSC_forceRAMSize ?? ''}${process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING ?? ''}`
    await runInTerminal(
      'echo "engine$((1+1)):[${JSC_forceRAMSize-}${WEBKIT_SKIA_ENABLE_CPU_RENDERING-}]"',
      `engine2:[${inherited}]`,
    )
    const titles = []
    for (const tab of await driver.findElements(By.css('[aria-label="Terminals"] [role="tab"]')))
      if (await tab.isDisplayed())
        titles.push((await driver.executeScript('return arguments[0].textContent', tab)).trim())
    assert.deepEqual(titles, ['Shell 1'])
  })

  describe('on a server', { skip: sshdUnavailable() ?? false }, () => {
    let sshd

    before(async () => {
      sshd = await TestSshd.start()
    })

    after(async () => {
      if (sshd) await sshd.stop()
    })

    test('a command typed in the server terminal shows its output', async () => {
      await addAndConnect(driver, sshd, 'Terminal box')
      await openModule(driver, 'Terminal')
      await runInTerminal('echo "remote$((6*7)):$(id -un)"', `remote42:${sshd.user}`)
    })
  })
})

// How the emulator draws, chosen by the window's graphics: this display's are
// a software rasterizer, where text rows draw faster than WebGL.
describe("the emulator's drawing", { timeout: 120000 }, () => {
  // Opens a local terminal; whether its emulator draws text rows.
  const localTerminal = async (driver) => {
    await click(driver, By.css("[aria-label='New local terminal']"))
    const host = await visibleTerminal(driver)
    return async () => (await host.findElements(By.css('.xterm-rows'))).length > 0
  }

  // Whether the web process was started to paint on the processor: it reads
  // this as it starts, so it must be set before.
  const paintsOnProcessor = () =>
    readFileSync(`/proc/${applicationProcesses().web}/environ`, 'utf8')
      .split('\0')
      .includes('WEBKIT_SKIA_ENABLE_CPU_RENDERING=1')

  test('is text rows on software graphics, WebGL on a graphics card', async () => {
    let driver = await openApplication({ webgl: true })
    try {
      const rows = await localTerminal(driver)
      // Answered after the terminal's own question.
      const answer = await driver.executeAsyncScript(
        "window.__TOLVANRIK__.plugin('app:graphics').then(arguments[arguments.length - 1])",
      )
      assert.equal(answer.software, true, JSON.stringify(answer))
      assert.match(answer.renderer, /llvmpipe|softpipe|swrast/i)
      assert.equal(await rows(), true)
      assert.equal(paintsOnProcessor(), true, 'the engine paints through a software rasterizer')
    } finally {
      await driver.quit()
    }
    driver = await openApplication({ webgl: 'card' })
    try {
      const rows = await localTerminal(driver)
      await driver.wait(async () => !(await rows()), WAIT, 'the emulator kept its text rows on a graphics card')
      assert.equal(paintsOnProcessor(), false, 'the engine paints on the processor beside a graphics card')
    } finally {
      await driver.quit()
    }
  })
})
