// The programs people run in a terminal, each in a terminal of its own, on a
// server and on this computer, used and quit with real X key events: after
// each, the next command's output must reach the screen. (Whatever a
// program sends, a query, a mode change or a sequence nobody knows, no later
// output may stop being drawn.)
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By } from 'selenium-webdriver'

import { openApplication } from './application.js'
import { TestSshd, sshdUnavailable } from './sshd.js'
import { WAIT, addAndConnect, click, openModule, screenshot } from './workspace.js'
import { PROMPT, screenText, typeLine, visibleTerminal } from './flood.js'
import { pointAt, pressKeys, typeKeys } from './xkeys.js'

// Each program: the command that starts it, what its screen shows once it
// runs, and the keys that quit it. `file` is a file name in the test's folder.
const PROGRAMS = [
  { name: 'vim', start: 'vim vim-defaults.txt', shows: '[New]', quit: [':q', 'Return'] },
  { name: 'vim-nocompatible', start: 'vim -N -u NONE vim-none.txt', shows: '[New]', quit: [':q', 'Return'] },
  {
    name: 'vim-wq',
    start: 'vim -N -u NONE vim-saved.txt',
    shows: '[New]',
    quit: ['i', 'saved by vim', 'Escape', ':wq', 'Return'],
    saved: { file: 'vim-saved.txt', text: 'saved by vim\n' },
  },
  { name: 'less', start: 'less /etc/os-release', shows: '(END)', quit: ['q'] },
  { name: 'top', start: 'top', shows: 'load average', quit: ['q'] },
  { name: 'tmux', start: null, shows: '[0] ', quit: ['exit', 'Return'] },
  { name: 'nano', start: 'nano', shows: 'GNU nano', quit: ['ctrl+x'] },
  { name: 'htop', start: 'htop', shows: 'Quit', quit: ['q'] },
]

// Keys are X key names when they are one (Return, Escape, ctrl+x), else text.
const X_KEY = /^(Return|Escape|ctrl\+\w)$/

function press(keys) {
  for (const key of keys) {
    if (X_KEY.test(key)) pressKeys(key)
    else typeKeys(key)
  }
}

describe('programs in terminals', { timeout: 900000 }, () => {
  let driver
  let folder

  before(async () => {
    // The programs' files go here; the server's account writes into it too.
    folder = mkdtempSync(join(tmpdir(), 'tolvanrik-programs-'))
    chmodSync(folder, 0o777)
    driver = await openApplication()
  })

  after(async () => {
    if (driver) await driver.quit()
    if (folder) rmSync(folder, { recursive: true, force: true })
  })

  async function waitForScreen(host, expected, what) {
    try {
      await driver.wait(async () => {
        const text = await screenText(driver, host)
        return typeof expected === 'string' ? text.includes(expected) : expected.test(text)
      }, WAIT)
    } catch (error) {
      error.message = `${what}: no "${expected}" on screen, which shows ${JSON.stringify(await screenText(driver, host))}`
      throw error
    }
  }

  // Opens a terminal of its own for each program, runs it, quits it and
  // types a command after it whose output must show.
  async function runPrograms(where) {
    for (const program of PROGRAMS) {
      const before = await driver.findElements(By.css('.xterm-host'))
      // The "New terminal" button of the page on screen (each tab has a page).
      await click(driver, By.css('.terminal-new'))
      await driver.wait(async () => (await driver.findElements(By.css('.xterm-host'))).length > before.length, WAIT)
      const host = await visibleTerminal(driver)
      await waitForScreen(host, PROMPT, `${where}, ${program.name}: the shell's prompt`)
      await pointAt(driver, host)
      // tmux gets a server of its own, apart from any other on the machine.
      const start = program.start ?? `tmux -L tolvanrik-e2e-${process.pid}-${where} -f /dev/null`
      // Command lines go in through the page; the programs' own keys come
      // from the X server.
      await typeLine(driver, host, `cd ${folder} && ${start}`)
      await waitForScreen(host, program.shows, `${where}, ${program.name} started`)
      press(program.quit)
      // The arithmetic keeps the expected text out of the echoed input.
      const marker = `after-${program.name}-`
      await typeLine(driver, host, `echo ${marker}$((40+2))`)
      await waitForScreen(host, `${marker}42`, `${where}, after ${program.name}`)
      await screenshot(driver, `terminal-${where}-after-${program.name}`)
      if (program.saved) {
        assert.equal(readFileSync(join(folder, program.saved.file), 'utf8'), program.saved.text)
        rmSync(join(folder, program.saved.file))
      }
    }
  }

  test('on this computer', async () => {
    await click(driver, By.css("[aria-label='New local terminal']"))
    await runPrograms('local')
  })

  describe('on a server', { skip: sshdUnavailable() ?? false }, () => {
    let sshd

    before(async () => {
      sshd = await TestSshd.start()
    })

    after(async () => {
      if (sshd) await sshd.stop()
    })

    test('each program in a server terminal', async () => {
      await addAndConnect(driver, sshd, 'Programs box')
      await openModule(driver, 'Terminal')
      await runPrograms('server')
    })
  })
})
