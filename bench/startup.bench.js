// Start-up and idle memory of the real window: the time from the
// executable's start (its process's start time, on the machine's clock) to
// the server list on screen, over several launches (median), and the
// proportional set size of all the application's processes (the core, its
// web, network and helper processes) idle with no tab open, then with one,
// two and three connected server tabs. Not part of the tests; run it by
// hand, as root (throw-away account), on cores of its own:
//
//   taskset -c 5-7 e2e/run build/bin/tolvanrik bench/startup.bench.js
//
// Beside each launch, where its time went: when the web process started,
// when it began navigating to the page and when its document was ready,
// from the executable's start. Each run
// (RUNS, 3) takes LAUNCHES launches; COMPARE=OTHER/tolvanrik launches that
// executable too, after this one in every run. Figures go to standard
// output as "# bench ..." lines, beside the machine's load, with each
// figure's range over the runs at the end.
import { test } from 'node:test'
import { readFileSync, readdirSync } from 'node:fs'
import { resolve } from 'node:path'

import { openApplication } from '../e2e/application.js'
import { TestSshd } from '../e2e/sshd.js'
import { addAndConnect } from '../e2e/workspace.js'
import { applicationProcesses } from '../e2e/flood.js'
import { repeat } from './machine.js'

const LAUNCHES = Number(process.env.LAUNCHES ?? 5)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

const TICKS = 100 // USER_HZ
// The machine's time (ms) of its boot, from the time since it (to 10 ms).
// Not /proc/stat's btime: whole seconds, cut off, so up to a second early,
// and by how much drifts as the clock is adjusted.
const bootTime = () => Date.now() - Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000
const statOf = (pid) => readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
// The machine's time (ms) the process started.
const startedAt = (pid) => bootTime() + (Number(statOf(pid)[19]) * 1000) / TICKS

function descendants(root) {
  const parent = new Map()
  for (const name of readdirSync('/proc'))
    if (/^\d+$/.test(name))
      try {
        parent.set(Number(name), Number(statOf(name)[1]))
      } catch {
        // gone meanwhile
      }
  const all = [root]
  for (let grew = true; grew;) {
    grew = false
    for (const [pid, up] of parent) if (all.includes(up) && !all.includes(pid)) (all.push(pid), (grew = true))
  }
  return all
}

function pssMiB(pids) {
  let total = 0
  const each = []
  for (const pid of pids)
    try {
      const kib = Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1])
      const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim()
      total += kib / 1024
      each.push(`${name} ${(kib / 1024).toFixed(0)}`)
    } catch {
      // a process without a memory map of its own (a sandbox helper that left)
    }
  return { total, each: each.join(', ') }
}

// The machine's time at which the page first shows the server list (the
// saved servers or the empty list), polled from here.
async function serverListShown(driver) {
  for (;;) {
    const at = await driver.executeScript(
      "return document.querySelector('.home-empty, .home-row') ? performance.timeOrigin + performance.now() : null",
    )
    if (at !== null) return at
    await sleep(5)
  }
}

// The page's own clock: where its load stood, on the machine's clock.
const PAGE_TIMELINE = `
  const navigation = performance.getEntriesByType('navigation')[0]
  const at = (ms) => (ms ? performance.timeOrigin + ms : null)
  return { navigating: performance.timeOrigin, ready: at(navigation?.domContentLoadedEventEnd) }
`

const executables = [{ label: '', binary: undefined }]
if (process.env.COMPARE) {
  executables[0].label = 'A '
  executables.push({ label: 'B ', binary: resolve(process.env.COMPARE) })
  console.log(`# bench A: ${process.env.TOLVANRIK_EXECUTABLE}, B: ${executables[1].binary}`)
}

// LAUNCHES launches; the median time to the server list. The last window
// stays open for the memory figures.
async function launches({ label, binary }, figure) {
  const times = []
  let driver = null
  try {
    for (let launch = 0; launch < LAUNCHES; launch++) {
      if (driver) await driver.quit()
      driver = null
      driver = await openApplication({ binary, webgl: true })
      const { core, web } = applicationProcesses(binary)
      const shown = await serverListShown(driver)
      const started = startedAt(core)
      times.push(shown - started)
      const page = await driver.executeScript(PAGE_TIMELINE)
      const after = (at) => (at ? `${(at - started).toFixed(0)} ms` : '?')
      console.log(
        `# bench ${label}launch ${launch + 1}: list on screen ${(shown - started).toFixed(0)} ms; web process started ${after(startedAt(web))}, ` +
          `navigating ${after(page.navigating)}, document ready ${after(page.ready)}`,
      )
    }
  } catch (error) {
    await driver?.quit()
    throw error
  }
  const sorted = [...times].sort((a, b) => a - b)
  figure(
    `${label}start-up, server list on screen, median of ${LAUNCHES}`,
    sorted[Math.floor(sorted.length / 2)] / 1000,
    's',
    {
      digits: 2,
      note: `(${times.map((t) => (t / 1000).toFixed(2)).join(', ')} s)`,
    },
  )
  return driver
}

async function memory(driver, sshd, { label, binary }, run, figure) {
  const { core } = applicationProcesses(binary)
  await sleep(10000)
  let before = pssMiB(descendants(core))
  figure(`${label}idle, no tab open`, before.total, 'MiB PSS', { digits: 0, note: `(${before.each})` })
  for (const name of ['First', 'Second', 'Third']) {
    await addAndConnect(driver, sshd, `${name} box ${label}${run}`)
    await sleep(5000)
    const now = pssMiB(descendants(core))
    figure(`${label}${name.toLowerCase()} connected tab`, now.total - before.total, 'MiB PSS more')
    before = now
  }
}

test('start-up and idle memory', { timeout: 3600000 }, async () => {
  const sshd = await TestSshd.start()
  try {
    await repeat(async ({ run, figure }) => {
      for (const executable of executables) {
        const driver = await launches(executable, figure)
        try {
          await memory(driver, sshd, executable, run, figure)
        } finally {
          await driver.quit()
        }
      }
    })
  } finally {
    await sshd.stop()
  }
})
