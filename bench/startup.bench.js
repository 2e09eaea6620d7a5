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
// from the executable's start.
//
// Launched by the WebDriver, the window starts an automation session first
// (its web process starts ~150 ms later than a window a person opens). So
// as many launches again start the executable alone, as a desktop does, and
// time it to the list's first text on the X screen (its place taken from
// a driven launch), from the same process start. The reference, timed the
// same way: the engine alone, a window of it showing one heading. Each run
// (RUNS, 3) takes LAUNCHES launches; COMPARE=OTHER/tolvanrik launches that
// executable too, after this one in every run. Figures go to standard
// output as "# bench ..." lines, beside the machine's load, with each
// figure's range over the runs at the end.
import { test } from 'node:test'
import { execFileSync, spawn } from 'node:child_process'
import { readFileSync, readdirSync } from 'node:fs'
import { resolve } from 'node:path'

import { openApplication } from '../e2e/application.js'
import { TestSshd } from '../e2e/sshd.js'
import { addAndConnect } from '../e2e/workspace.js'
import { applicationProcesses } from '../e2e/flood.js'
import { repeat } from './machine.js'
import { builtTool, watchScreen, windowOrigin } from './screen.js'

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

const median = (times) => [...times].sort((a, b) => a - b)[Math.floor(times.length / 2)]
const seconds = (times) => `(${times.map((t) => (t / 1000).toFixed(2)).join(', ')} s)`

// Where the list's first text stands from the window's origin (the page
// fills the window): the empty list's heading, or the first server's name.
async function listPlace(driver) {
  const box = await driver.executeScript(
    `const r = document.querySelector('.home-empty h2, .home-row .home-name').getBoundingClientRect()
     return { left: r.left, top: r.top, width: r.width, height: r.height }`,
  )
  return {
    dx: Math.round(box.left),
    dy: Math.round(box.top),
    width: Math.round(box.width),
    height: Math.round(box.height),
  }
}

// LAUNCHES launches through the driver; the median time to the server list,
// and where its first text stands.
async function drivenLaunches({ label, binary }, figure) {
  const times = []
  let place = null
  for (let launch = 0; launch < LAUNCHES; launch++) {
    const driver = await openApplication({ binary, webgl: true })
    try {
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
      place ??= await listPlace(driver)
    } finally {
      await driver.quit()
    }
  }
  figure(`${label}start-up, server list on screen, median of ${LAUNCHES}`, median(times) / 1000, 's', {
    digits: 2,
    note: seconds(times),
  })
  return place
}

// Starts `command` alone LAUNCHES times: from its process's start to text
// in `place` of its window titled `title` on the screen (ms).
async function startedAlone(command, title, place, label) {
  const times = []
  for (let launch = 0; launch < LAUNCHES; launch++) {
    const child = spawn(command, [], { stdio: 'ignore' })
    const ended = new Promise((resolve) => child.once('exit', resolve))
    try {
      const started = startedAt(child.pid)
      const origin = windowOrigin(child.pid, title)
      const text = watchScreen(
        { x: origin.x + place.dx, y: origin.y + place.dy, width: place.width, height: place.height },
        { text: true },
      )
      try {
        times.push((await text.next('ink', 0, 30000)) - started)
      } finally {
        text.stop()
      }
      console.log(`# bench ${label}, launch ${launch + 1}: ${times.at(-1).toFixed(0)} ms`)
    } finally {
      child.kill()
      await ended
      await sleep(500)
    }
  }
  return times
}

// The reference: the engine alone in a window (engine_window.c, built on
// first use), to its one heading on the screen.
const engineWindowBinary = () =>
  builtTool(
    'engine_window.c',
    execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0', 'webkit2gtk-4.1'], { encoding: 'utf8' })
      .trim()
      .split(/\s+/),
  )

async function engineAlone(figure) {
  const heading = { dx: 40, dy: 40, width: 200, height: 48 }
  const times = await startedAlone(engineWindowBinary(), 'Engine alone', heading, 'reference: engine alone')
  figure(
    `reference: the engine alone, its page's heading on screen, median of ${LAUNCHES}`,
    median(times) / 1000,
    's',
    {
      digits: 2,
      note: seconds(times),
    },
  )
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
        const place = await drivenLaunches(executable, figure)
        const alone = await startedAlone(
          executable.binary ?? process.env.TOLVANRIK_EXECUTABLE,
          'Tolvanrik',
          place,
          `${executable.label}alone`,
        )
        figure(
          `${executable.label}start-up started alone, server list on screen, median of ${LAUNCHES}`,
          median(alone) / 1000,
          's',
          { digits: 2, note: seconds(alone) },
        )
        const driver = await openApplication({ binary: executable.binary, webgl: true })
        try {
          await memory(driver, sshd, executable, run, figure)
        } finally {
          await driver.quit()
        }
      }
      await engineAlone(figure)
    })
  } finally {
    await sshd.stop()
  }
})
