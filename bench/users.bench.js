// Filtering a server's users a key at a time, in the real window against the
// test server on loopback, which shows 2,000 accounts more than this machine
// has: its sshd and every session see copies of /etc/passwd, /etc/group and
// /etc/shadow with generated accounts added, bound over the real ones in a
// mount namespace of their own (this machine's files stay as they are).
// For each key: the time from the key until the table shows the filtered
// rows (the first frame after the last change of the table, or after the
// key's input when the table had nothing to change), the rows then listed,
// and the longest frame while the filter is typed. All on the page's own
// clock; frame lengths are the gaps between requestAnimationFrame calls.
// Not part of the tests; run it by hand, as root (throw-away account), on
// cores of its own:
//
//   taskset -c 5-7 e2e/run build/bin/tolvanrik bench/users.bench.js
//
// The filter is typed RUNS times (3), each after the last is cleared: each
// figure's range. Figures go to standard output as "# bench ..." lines,
// beside the machine's load.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createRequire } from 'node:module'

import { openApplication } from '../e2e/application.js'
import { TestSshd } from '../e2e/sshd.js'
import { addAndConnect, openModule, pageText, screenshot } from '../e2e/workspace.js'
import { startFrames, stopFrames } from './frames.js'
import { repeat } from './machine.js'

const { By, Key } = createRequire(new URL('../e2e/package.json', import.meta.url))('selenium-webdriver')

const ACCOUNTS = Number(process.env.ACCOUNTS ?? 2000)
const TYPED = process.env.TYPED ?? 'bench-user-01'
const PAUSE = 300 // ms between two keys
const FIRST_UID = 20000
const TEAMS = 20
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// The generated accounts: own primary groups, a team each, every seventh in
// an operations group too; login and no-login shells mixed, password states
// of every kind the page tells apart.
const pad = (i) => String(i).padStart(4, '0')
const benchName = (i) => `bench-user-${pad(i)}`
const numbers = Array.from({ length: ACCOUNTS }, (_, i) => i + 1)
const team = (i) => `bench-team-${String((i % TEAMS) + 1).padStart(2, '0')}`

const passwdLines = numbers.map((i) => {
  const shell = i % 3 === 0 ? '/usr/sbin/nologin' : '/bin/bash'
  return `${benchName(i)}:x:${FIRST_UID + i}:${FIRST_UID + i}:Bench User ${i},,,:/home/${benchName(i)}:${shell}`
})
const groupLines = [
  ...numbers.map((i) => `${benchName(i)}:x:${FIRST_UID + i}:`),
  ...Array.from({ length: TEAMS }, (_, t) => {
    const members = numbers.filter((i) => i % TEAMS === t).map(benchName)
    return `${team(t)}:x:${FIRST_UID + ACCOUNTS + 1 + t}:${members.join(',')}`
  }),
  `bench-ops:x:${FIRST_UID + ACCOUNTS + 1 + TEAMS}:${numbers
    .filter((i) => i % 7 === 0)
    .map(benchName)
    .join(',')}`,
]
const SHADOW_HASHES = ['!', '*', '!$6$bench$locked', '$6$bench$notarealhash', '']
const shadowLines = numbers.map((i) => {
  const expire = i % 11 === 0 ? '19000' : ''
  return `${benchName(i)}:${SHADOW_HASHES[i % SHADOW_HASHES.length]}:19500:0:99999:7::${expire}:`
})
const withLines = (added) => (text) => `${text.replace(/\n?$/, '\n')}${added.join('\n')}\n`

// The page's side: the time of each key in the filter, and the end of the
// first frame after the key's input and after each change of the users'
// table (a message posted from that frame runs once it is drawn).
const WATCH_KEYS = `
  const page = [...document.querySelectorAll('.workspace-page')].find((p) => p.offsetParent !== null)
  const filter = page.querySelector('.users-filter')
  const table = page.querySelector("[role=grid][aria-label='Users']")
  const state = { key: null, drawn: null, handled: null }
  window.__keys = state
  const afterNextFrame = () =>
    requestAnimationFrame(() => {
      const channel = new MessageChannel()
      channel.port1.onmessage = () => (state.drawn = performance.now())
      channel.port2.postMessage(0)
    })
  filter.addEventListener('keydown', (event) => {
    const now = performance.now()
    const stamp = event.timeStamp
    state.key = stamp > now - 1000 && stamp <= now ? stamp : now
    state.drawn = null
    state.handled = null
  }, true)
  filter.addEventListener('input', () => {
    // Runs once the input's handlers and the page's update after them are done.
    const channel = new MessageChannel()
    channel.port1.onmessage = () => (state.handled = performance.now())
    channel.port2.postMessage(0)
    afterNextFrame()
  })
  new MutationObserver(afterNextFrame).observe(table, {
    subtree: true, childList: true, characterData: true, attributes: true,
  })
`
// What the table shows: its row count, and whether every row drawn holds the filter.
const READ_TABLE = `
  const page = [...document.querySelectorAll('.workspace-page')].find((p) => p.offsetParent !== null)
  const table = page?.querySelector("[role=grid][aria-label='Users']")
  if (!table) return { count: 0, drawn: 0 }
  const rows = [...table.querySelectorAll('.data-table-row')]
  const needle = arguments[0].toLowerCase()
  return {
    count: Number(table.getAttribute('aria-rowcount')) - 1,
    drawn: rows.length,
    matching: rows.every((row) => row.textContent.toLowerCase().includes(needle)),
    key: window.__keys?.key ?? null,
    shown: window.__keys?.drawn ?? null,
    handled: window.__keys?.handled ?? null,
  }
`

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = sorted.length >> 1
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2
}

test('users filter', { timeout: 1200000 }, async () => {
  const sshd = await TestSshd.start({
    sudo: true,
    mounts: {
      '/etc/passwd': withLines(passwdLines),
      '/etc/group': withLines(groupLines),
      '/etc/shadow': withLines(shadowLines),
    },
  })
  const driver = await openApplication()
  try {
    await addAndConnect(driver, sshd, 'Bench box')
    await openModule(driver, 'Users')
    const filter = await driver.wait(async () => {
      for (const input of await driver.findElements(By.css('.users-filter')))
        if (await input.isDisplayed().catch(() => false)) return input
      return null
    }, 120000)
    // The list is in once the table counts the generated accounts.
    let before
    await driver
      .wait(async () => {
        before = await driver.executeScript(READ_TABLE, '')
        return before.count >= ACCOUNTS
      }, 120000)
      .catch(async (failure) => {
        await screenshot(driver, 'users-bench-not-listed')
        throw new Error(`the table never listed ${ACCOUNTS} accounts; the page shows: ${await pageText(driver)}`, {
          cause: failure,
        })
      })
    await sleep(2000)
    console.log(`# bench users listed before filtering: ${before.count} rows (${before.drawn} drawn)`)
    await screenshot(driver, 'users-bench-before')

    await driver.executeScript(WATCH_KEYS)
    await filter.click()
    await repeat(async ({ figure }) => {
      // The filter of the run before is taken back first.
      if (await filter.getAttribute('value')) {
        await filter.sendKeys(...Array.from(TYPED, () => Key.BACK_SPACE))
        await driver.wait(async () => (await driver.executeScript(READ_TABLE, '')).count >= ACCOUNTS, 120000)
        await sleep(2000)
      }
      await startFrames(driver)
      const times = []
      let typed = ''
      for (const key of TYPED) {
        typed += key
        await filter.sendKeys(key)
        await sleep(PAUSE)
        const shown = await driver.executeScript(READ_TABLE, typed)
        assert.ok(shown.matching, `a row shown for "${typed}" does not hold it`)
        assert.ok(shown.key !== null && shown.shown !== null, `no frame came after the key "${key}"`)
        const time = shown.shown - shown.key
        times.push(time)
        const handled =
          shown.handled === null
            ? ''
            : `, ${(shown.handled - shown.key).toFixed(1)} ms of it until the page had updated`
        console.log(`# bench key "${key}" (filter "${typed}"): ${time.toFixed(1)} ms to ${shown.count} rows${handled}`)
      }
      const longest = await stopFrames(driver)
      await screenshot(driver, 'users-bench-filtered')
      const what = `users filter, ${TYPED.length} keys ${PAUSE} ms apart over ${before.count} rows`
      figure(`${what}, median key`, median(times), 'ms')
      figure(`${what}, worst key`, Math.max(...times), 'ms')
      figure(`${what}, longest frame`, longest, 'ms', { digits: 0 })
    })
  } finally {
    await driver.quit()
    await sshd.stop()
  }
})
