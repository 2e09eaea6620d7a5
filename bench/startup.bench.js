// Start-up and idle memory of the real window: the time from the
// executable's start (its process's start time, on the machine's clock) to
// the server list on screen, over several launches (median), and the
// proportional set size of all the application's processes (the core, its
// web, network and helper processes) idle with no tab open, then with one,
// two and three connected server tabs. Not part of the tests; run it by
// hand, as root (throw-away account):
//
//   e2e/run build/bin/tolvanrik bench/startup.bench.js
//
// Figures go to standard output as "# bench ..." lines.
import { test } from 'node:test'
import { readFileSync, readdirSync } from 'node:fs'

import { openApplication } from '../e2e/application.js'
import { TestSshd } from '../e2e/sshd.js'
import { addAndConnect } from '../e2e/workspace.js'
import { applicationProcesses } from '../e2e/flood.js'

const LAUNCHES = Number(process.env.LAUNCHES ?? 5)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

const TICKS = 100 // USER_HZ
const bootTime = () => Number(readFileSync('/proc/stat', 'utf8').match(/^btime (\d+)/m)[1]) * 1000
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
  for (let grew = true; grew; ) {
    grew = false
    for (const [pid, up] of parent) if (all.includes(up) && !all.includes(pid)) all.push(pid), (grew = true)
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

test('start-up and idle memory', { timeout: 900000 }, async () => {
  const times = []
  let driver = null
  for (let launch = 0; launch < LAUNCHES; launch++) {
    driver = await openApplication({ webgl: true })
    const { core } = applicationProcesses()
    const shown = await serverListShown(driver)
    times.push(shown - startedAt(core))
    if (launch < LAUNCHES - 1) await driver.quit()
  }
  const sorted = [...times].sort((a, b) => a - b)
  console.log(
    `# bench start-up, server list on screen: median ${(sorted[Math.floor(sorted.length / 2)] / 1000).toFixed(2)} s ` +
      `(${times.map((t) => (t / 1000).toFixed(2)).join(', ')} s)`,
  )
  const sshd = await TestSshd.start()
  try {
    const { core } = applicationProcesses()
    await sleep(10000)
    let before = pssMiB(descendants(core))
    console.log(`# bench idle, no tab open: ${before.total.toFixed(0)} MiB PSS (${before.each})`)
    for (const name of ['First', 'Second', 'Third']) {
      await addAndConnect(driver, sshd, `${name} box`)
      await sleep(5000)
      const now = pssMiB(descendants(core))
      console.log(`# bench ${name.toLowerCase()} connected tab: +${(now.total - before.total).toFixed(1)} MiB PSS`)
      before = now
    }
  } finally {
    await driver.quit()
    await sshd.stop()
  }
})
