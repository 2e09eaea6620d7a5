// The pages where users feel speed, in the real window against the test
// server on loopback, each beside what an administrator would use instead,
// in the same run:
// - a folder of 100,000 entries: from the double click that opens it until its rows
//   and item count are on screen, and the longest frame meanwhile, against
//   `ls -la DIR` over an already open OpenSSH connection (ControlMaster); then
//   from a click on the Size header until the rows show that order, and from
//   each key of a filter typed until the rows show what passes it, with the
//   longest frame of each;
// - the processes page with auto refresh and 2,200 processes on the server:
//   the web process's share of a core and the longest frame, against `top`
//   in an xterm over ssh;
// - a terminal at an idle prompt and the Overview: the web process's share
//   of a core, against an idle xterm over ssh;
// - filtering the users: users.bench.js, against 2,000 accounts.
// CPU is read from /proc/PID/stat, frame lengths from the page's own clock.
// Not part of the tests; run it by hand, as root (throw-away account), on
// cores of its own:
//
//   taskset -c 5-7 e2e/run build/bin/tolvanrik bench/pages.bench.js
//
// BENCH_ONLY=folder runs the folder's part alone. Each run (RUNS, 3) starts
// the window anew and takes `ls -la` again, so that the folder's figure
// stands beside a reference of the same moment; COMPARE=OTHER/tolvanrik
// measures that executable too, right after this one in every run.
// Figures go to standard output as "# bench ..." lines, beside the
// machine's load, with each figure's range over the runs at the end.
import { test } from 'node:test'
import { execFileSync, spawn } from 'node:child_process'
import { readFileSync, truncateSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { createRequire } from 'node:module'

import { openApplication } from '../e2e/application.js'
import { TestSshd } from '../e2e/sshd.js'
import { addAndConnect, openModule } from '../e2e/workspace.js'
import { applicationProcesses, visibleTerminal } from '../e2e/flood.js'
import { haveXterm, opensshClient, xtermOver } from './openssh.js'
import { startFrames, stopFrames } from './frames.js'
import { repeat } from './machine.js'

const { By, until } = createRequire(new URL('../e2e/package.json', import.meta.url))('selenium-webdriver')

const ENTRIES = 100000
const PROCESSES = 2200
const SECONDS = Number(process.env.CPU_SECONDS ?? 30)
const ONLY = process.env.BENCH_ONLY ?? ''
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const TICKS = 100 // USER_HZ

const cpuTicks = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  return Number(fields[11]) + Number(fields[12])
}
// The share of one core `pids` use over `seconds`, in per cent.
async function cpuShare(pids, seconds = SECONDS) {
  const before = pids.map(cpuTicks)
  await sleep(seconds * 1000)
  const used = pids.map(cpuTicks).reduce((sum, now, i) => sum + now - before[i], 0)
  return (100 * used) / TICKS / seconds
}

// From the next key or mouse press until a frame in which `test` (a function
// body run in the page) holds, and the longest frame meanwhile. The press's
// time is the event's own, so a page too busy to take it at once pays for it.
const WATCH = (test) => `
  const test = () => { ${test} }
  const w = (window.__watch = { from: null, at: null, longest: 0, last: 0 })
  const press = (event) => {
    if (w.from !== null) return
    const now = performance.now()
    w.from = event.timeStamp > 0 && event.timeStamp <= now ? event.timeStamp : now
    w.last = w.from
  }
  for (const type of ['keydown', 'mousedown']) window.addEventListener(type, press, { capture: true, once: true })
  const step = (now) => {
    if (window.__watch !== w) return
    if (w.from !== null && now > w.from) {
      w.longest = Math.max(w.longest, now - w.last)
      w.last = now
      if (test()) {
        w.at = now
        return
      }
    }
    requestAnimationFrame(step)
  }
  requestAnimationFrame(step)
`
const watchFor = (driver, test) => driver.executeScript(WATCH(test))
async function watched(driver, what) {
  await driver.wait(() => driver.executeScript('return window.__watch.at !== null'), 120000, `${what} did not show`)
  return driver.executeScript('const w = window.__watch; return { shown: w.at - w.from, longest: w.longest }')
}
// The names in the rows of the page on screen, top first, as a function body.
const ROW_NAMES = `
  const page = [...document.querySelectorAll('.workspace-page')].find((p) => p.offsetParent !== null)
  const rows = [...page.querySelectorAll('.data-table-row')]
    .map((row) => ({ top: new DOMMatrix(getComputedStyle(row).transform).m42, name: row.querySelector('[role=gridcell] .ellipsis')?.textContent ?? '' }))
    .sort((a, b) => a.top - b.top)
  const status = page.querySelector('.files-status')?.textContent ?? ''
`

const executables = [{ label: '', binary: undefined }]
if (process.env.COMPARE) {
  executables[0].label = 'A '
  executables.push({ label: 'B ', binary: resolve(process.env.COMPARE) })
  console.log(`# bench A: ${process.env.TOLVANRIK_EXECUTABLE}, B: ${executables[1].binary}`)
}

// Sizes all different and in no order of the names (sparse files).
const sizeOf = (i) => (i * 7919) % 1000003

// The folder of 100,000 entries, opened from the home folder's list as a
// user would, then sorted by size and filtered.
async function folder(driver, { label, binary }, reference, figure) {
  await openModule(driver, 'Files')
  // The home folder first.
  await driver.wait(
    () =>
      driver.executeScript(
        "return [...document.querySelectorAll('.files-status')].some((s) => s.offsetParent && s.textContent.trim())",
      ),
    120000,
  )
  const row = await driver.wait(
    until.elementLocated(By.xpath("//*[@role='row'][.//*[normalize-space()='big']]")),
    60000,
    'no row for the folder',
  )
  await sleep(1000)
  const { core, web } = applicationProcesses(binary)
  await startFrames(driver)
  const ticks = [cpuTicks(core), cpuTicks(web)]
  const start = performance.now()
  await driver.actions().doubleClick(row).perform()
  // While it loads, the page says which folder is on its way.
  await driver.wait(
    () =>
      driver.executeScript(
        `const line = [...document.querySelectorAll('.files-opening')].find((l) => l.offsetParent !== null)
         return Boolean(line && /Opening.*big/.test(line.textContent))`,
      ),
    60000,
    'no line says the folder is opening',
  )
  const opening = (performance.now() - start) / 1000
  await driver.wait(
    () =>
      driver.executeScript(
        `const page = [...document.querySelectorAll('.workspace-page')].find((p) => p.offsetParent !== null)
         return /100[,.\\u202f\\u00a0 ]?000/.test(page?.querySelector('.files-status')?.textContent ?? '') &&
           page.querySelectorAll('[role=row]').length > 10`,
      ),
    600000,
    'the folder did not show',
  )
  const shown = (performance.now() - start) / 1000
  const longest = await stopFrames(driver)
  const used = (pid, before) => (cpuTicks(pid) - before) / TICKS
  figure(`${label}folder of ${ENTRIES} entries on screen`, shown, 's', {
    digits: 2,
    note: `(${(shown / reference).toFixed(2)}x this run's ls -la; "Opening…" after ${opening.toFixed(2)} s; CPU core ${used(core, ticks[0]).toFixed(2)} s, web process ${used(web, ticks[1]).toFixed(2)} s)`,
  })
  figure(`${label}folder on screen against ls -la`, shown / reference, 'x', { digits: 2 })
  figure(`${label}folder, longest frame while it opens`, longest, 'ms', { digits: 0 })

  // Sorted by size: the smallest files first, then the largest.
  const bySize = Array.from({ length: ENTRIES }, (_, i) => i + 1).sort((a, b) => sizeOf(a) - sizeOf(b))
  const sizeHeader = await driver.wait(async () => {
    for (const header of await driver.findElements(By.xpath("//*[@role='columnheader'][normalize-space()='Size']")))
      if (await header.isDisplayed().catch(() => false)) return header
    return null
  }, 60000)
  for (const [dir, order] of [
    ['ascending', bySize.slice(0, 5)],
    ['descending', bySize.slice(-5).reverse()],
  ]) {
    await sleep(1000)
    const names = JSON.stringify(order.map((i) => `entry-${i}`))
    await watchFor(driver, `${ROW_NAMES} return ${names}.every((name, i) => rows[i]?.name === name)`)
    await driver.actions().click(sizeHeader).perform()
    const { shown: sorted, longest } = await watched(driver, `the order by size ${dir}`)
    figure(`${label}folder sorted by size ${dir}, rows in order`, sorted, 'ms', {
      digits: 0,
      note: `(longest frame ${longest.toFixed(0)} ms)`,
    })
  }

  // A filter typed a key at a time, 300 ms apart.
  const filterInput = await driver.wait(async () => {
    for (const input of await driver.findElements(By.css('.files-filter')))
      if (await input.isDisplayed().catch(() => false)) return input
    return null
  }, 60000)
  await sleep(1000)
  const typed = 'entry-999'
  const keys = []
  for (let n = 1; n <= typed.length; n++) {
    const needle = typed.slice(0, n)
    let count = 0
    for (let i = 1; i <= ENTRIES; i++) if (`entry-${i}`.includes(needle)) count++
    await watchFor(
      driver,
      `${ROW_NAMES} return status.startsWith('${count} items') && rows.length >= ${Math.min(count, 10)} &&
         rows.every((row) => row.name.includes(${JSON.stringify(needle)}))`,
    )
    const pressed = performance.now()
    await filterInput.sendKeys(needle.at(-1))
    const { shown: filtered, longest } = await watched(driver, `the rows passing ${needle}`)
    keys.push({ needle, count, filtered, longest })
    await sleep(Math.max(0, 300 - (performance.now() - pressed)))
  }
  for (const { needle, count, filtered, longest } of keys)
    console.log(
      `# bench ${label}folder filter "${needle}" (${count} rows pass): rows after ${filtered.toFixed(0)} ms, longest frame ${longest.toFixed(0)} ms`,
    )
  figure(`${label}folder filter typed, slowest key`, Math.max(...keys.map((k) => k.filtered)), 'ms', { digits: 0 })
  figure(`${label}folder filter typed, longest frame`, Math.max(...keys.map((k) => k.longest)), 'ms', { digits: 0 })
}

// One window: the Overview and an idle terminal, the folder, the processes.
async function pages(sshd, client, executable, name, reference, figure) {
  const { label, binary } = executable
  const driver = await openApplication({ binary, webgl: true })
  const sleepers = []
  try {
    await addAndConnect(driver, sshd, name)
    const web = () => applicationProcesses(binary).web

    // Overview (the first page), then a terminal at an idle prompt.
    if (!ONLY) {
      await sleep(10000)
      figure(`${label}Overview refreshing, web process`, await cpuShare([web()]), '% of a core')
      await openModule(driver, 'Terminal')
      await visibleTerminal(driver)
      await sleep(15000)
      figure(`${label}terminal at an idle prompt, web process`, await cpuShare([web()]), '% of a core')
    }

    await folder(driver, executable, reference, figure)
    if (ONLY === 'folder') return

    // 2,200 processes on the server.
    for (let i = 0; i < PROCESSES; i++) sleepers.push(spawn('sleep', ['1200'], { stdio: 'ignore' }))
    await openModule(driver, 'Processes')
    await sleep(10000)
    const processesCpu = await cpuShare([web()])
    await startFrames(driver)
    await sleep(10000)
    figure(`${label}processes page, auto refresh, ${PROCESSES}+ processes, web process`, processesCpu, '% of a core', {
      note: `(longest frame ${(await stopFrames(driver)).toFixed(0)} ms)`,
    })
  } finally {
    for (const child of sleepers) child.kill()
    await driver.quit()
  }
}

test('pages', { timeout: 3600000 }, async () => {
  const sshd = await TestSshd.start()
  let client
  try {
    client = opensshClient(sshd)
    const big = join(client.home, 'big')
    execFileSync('sh', [
      '-c',
      'mkdir -p "$1" && cd "$1" && seq 1 "$2" | sed "s/^/entry-/" | xargs touch',
      'sh',
      big,
      String(ENTRIES),
    ])
    for (let i = 1; i <= ENTRIES; i++) truncateSync(join(big, `entry-${i}`), sizeOf(i))
    execFileSync('chown', ['-R', `${sshd.user}:`, big])
    await repeat(async ({ run, figure }) => {
      const start = performance.now()
      execFileSync('ssh', [...client.options, client.target, `ls -la ${big}`], { maxBuffer: 1 << 28 })
      const reference = (performance.now() - start) / 1000
      figure(`reference: ls -la of ${ENTRIES} entries over ControlMaster`, reference, 's', { digits: 2 })
      for (const executable of executables)
        await pages(sshd, client, executable, `Bench ${executable.label}${run}`, reference, figure)
      if (!ONLY && haveXterm()) {
        const idle = xtermOver(client, 'sh')
        await sleep(5000)
        figure('reference: idle xterm over ssh', await cpuShare([idle.pid]), '% of a core')
        idle.stop()
        const top = xtermOver(client, 'top -d 3')
        await sleep(5000)
        figure('reference: top -d 3 in an xterm over ssh', await cpuShare([top.pid]), '% of a core')
        top.stop()
      }
    })
  } finally {
    client?.close()
    await sshd.stop()
  }
})
