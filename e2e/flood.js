// A flood of output in a terminal of the real window: typing into the
// emulator on screen, reading its screen back, and the memory of the core
// and of its web process sampled meanwhile. Shared by the end-to-end test
// and the benchmark.
import { readFileSync, readdirSync, realpathSync } from 'node:fs'
import { By, Key } from 'selenium-webdriver'

import { WAIT } from './workspace.js'

// The emulator on screen: the one whose host is displayed.
export async function visibleTerminal(driver) {
  let found = null
  await driver.wait(
    async () => {
      for (const host of await driver.findElements(By.css('.xterm-host')))
        if (await host.isDisplayed()) {
          found = host
          return true
        }
      return false
    },
    WAIT,
    'no terminal on screen',
  )
  return found
}

export const screenText = (driver, host) =>
  driver.executeScript('return arguments[0].querySelector(".xterm-rows")?.textContent ?? ""', host)

export async function typeLine(driver, host, line) {
  const input = await host.findElement(By.css('.xterm-helper-textarea'))
  await input.sendKeys(line, Key.ENTER)
}

export async function pressCtrlC(driver, host) {
  const input = await host.findElement(By.css('.xterm-helper-textarea'))
  await input.sendKeys(Key.chord(Key.CONTROL, 'c'))
}

// Waits until the screen shows `expected` (a text or a pattern); the
// milliseconds it took.
export async function waitForScreen(driver, host, expected, timeout = WAIT) {
  const start = performance.now()
  const shown = (text) => (typeof expected === 'string' ? text.includes(expected) : expected.test(text))
  await driver.wait(async () => shown(await screenText(driver, host)), timeout, `no "${expected}"`)
  return performance.now() - start
}

// A shell's prompt, an ordinary user's or root's.
export const PROMPT = /[$#]/

// A process's memory in MiB, 0 once it is gone: `pss`, its proportional
// share (the core and its web process map the same browser-engine
// libraries; each is charged its share of those pages), and `rss`, every
// resident page it maps.
function memoryMiB(pid) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8')
    const field = (name) => Number(rollup.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1] ?? 0) / 1024
    return { pss: field('Pss'), rss: field('Rss') }
  } catch {
    return { pss: 0, rss: 0 }
  }
}

function parentOf(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1])
  } catch {
    return 0
  }
}

// The core (the executable started by the driver, or `binary` where another
// was started) and its web process.
export function applicationProcesses(binary = process.env.TOLVANRIK_EXECUTABLE) {
  const executable = realpathSync(binary)
  const pids = readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .map(Number)
  const exe = (pid) => {
    try {
      return realpathSync(`/proc/${pid}/exe`)
    } catch {
      return ''
    }
  }
  const core = pids.filter((pid) => exe(pid) === executable).at(-1)
  // Possibly started through a sandbox helper: any ancestor will do.
  const descends = (pid) => {
    for (let up = parentOf(pid); up > 1; up = parentOf(up)) if (up === core) return true
    return false
  }
  // A spare web process may stand beside the page's: the page's is the larger.
  const web = pids
    .filter((pid) => exe(pid).endsWith('WebKitWebProcess') && descends(pid))
    .sort((a, b) => memoryMiB(b).rss - memoryMiB(a).rss)[0]
  if (!core || !web) throw new Error('the core or its web process is not running')
  return { core, web }
}

// Samples both processes every 200 ms until stopped: the peaks in MiB of
// each one's share (`core`, `web`) and of its resident pages (`rss`), and in
// `start` the first sample.
export function sampleMemory({ core, web }) {
  const peak = { core: 0, web: 0, rss: { core: 0, web: 0 } }
  const take = () => {
    const now = { core: memoryMiB(core), web: memoryMiB(web) }
    peak.start ??= { core: now.core.pss, web: now.web.pss }
    for (const name of ['core', 'web']) {
      peak[name] = Math.max(peak[name], now[name].pss)
      peak.rss[name] = Math.max(peak.rss[name], now[name].rss)
    }
  }
  take()
  const timer = setInterval(take, 200)
  return {
    peak,
    stop() {
      clearInterval(timer)
      take()
      return peak
    },
  }
}

// Watches, in the page, for the Ctrl+C key on `host` and for `expected` on
// its screen, each on the page's own clock: a key that WebDriver sends reaches
// the page a good while after the call, and a check from here waits its turn
// behind the flood.
const WATCH_KEY_AND_SCREEN = `
  const [host, expected] = arguments
  const seen = { key: null, screen: null }
  host.addEventListener('keydown', (event) => {
    if (seen.key === null && event.ctrlKey && event.key === 'c') seen.key = performance.now()
  }, true)
  const rows = host.querySelector('.xterm-rows')
  const timer = setInterval(() => {
    if (seen.key === null || !rows.textContent.includes(expected)) return
    seen.screen = performance.now()
    clearInterval(timer)
  }, 10)
  window.__floodWatch = seen
`

// `yes` for `seconds`, then Ctrl+C and a line typed after it: the
// milliseconds from the key to that line's output on screen (`fromKey`) and
// from the WebDriver call that presses it (`fromCall`).
export async function floodAndInterrupt(driver, host, seconds, marker) {
  await typeLine(driver, host, 'yes')
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000))
  const expected = `${marker}42`
  await driver.executeScript(WATCH_KEY_AND_SCREEN, host, expected)
  const start = performance.now()
  await pressCtrlC(driver, host)
  // The arithmetic keeps the expected text out of the echoed input.
  await typeLine(driver, host, `echo "${marker}$((40+2))"`)
  await waitForScreen(driver, host, expected)
  const fromCall = performance.now() - start
  let seen = null
  await driver.wait(async () => {
    seen = await driver.executeScript('return window.__floodWatch')
    return seen.screen !== null
  }, WAIT)
  return { fromKey: seen.screen - seen.key, fromCall }
}
