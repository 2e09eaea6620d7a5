// Terminal output in the real window, against the test server on loopback
// and in a local shell, with the emulator drawing through WebGL (the window
// told to say it draws on a graphics card, as a desktop with one would; this
// display's software rasterizer gets text rows) and with its text rows:
// `seq 1 1000000` from the Enter key until the prompt after it is on screen
// (MB/s), beside xterm over OpenSSH, and `yes` for YES_SECONDS (15) followed
// by Ctrl+C: the milliseconds from the key, pressed through the X server, to
// the next prompt on screen, both on the machine's clock (the screen read
// back from the X server), beside when the key reached the page; with the
// peak memory of the core and its web process. Not part of the tests; run it
// by hand, as root (throw-away account), on cores of its own:
//
//   taskset -c 5-7 e2e/run build/bin/tolvanrik bench/term_flood.bench.js
//
// With E2E_COMPOSITING=1 the engine composites the page as it does on a
// desktop; the tests' own setting draws without. Each run (RUNS, 3) starts
// the window anew; COMPARE=OTHER/tolvanrik measures that executable too,
// right after this one in every run, so that both see the same machine.
// ONLY=remote or ONLY=local keeps one terminal, RENDERER=webgl or
// RENDERER=rows one renderer (with rows alone, the window never draws
// through WebGL: as it runs on this display), XTERM=0 skips the reference.
// Figures go to standard output as "# bench ..." lines, beside the
// machine's load, with each figure's range over the runs at the end.
import { test } from 'node:test'
import { createRequire } from 'node:module'
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

import { openApplication } from '../e2e/application.js'
import { TestSshd } from '../e2e/sshd.js'
import { addAndConnect, click, openModule, screenshot } from '../e2e/workspace.js'
import { applicationProcesses, sampleMemory, typeLine, visibleTerminal } from '../e2e/flood.js'
import { pressKeys, terminalColumns, watchScreen } from './screen.js'
import { haveXterm, opensshClient } from './openssh.js'
import { repeat } from './machine.js'

const { By } = createRequire(new URL('../e2e/package.json', import.meta.url))('selenium-webdriver')

const SEQ_BYTES = 6888896 // `seq 1 1000000`
const YES_SECONDS = Number(process.env.YES_SECONDS ?? 15)
// A prompt wider than any line of the floods: ink beyond their columns is
// the prompt.
const PS1 = '>'.repeat(17) + ' '

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// Which renderer the emulator on screen draws with.
const rendererOf = (driver, host) =>
  driver.executeScript("return arguments[0].querySelector('.xterm-rows') ? 'text rows' : 'WebGL'", host)

// The page's clock on the machine's: when it saw Ctrl+C.
const WATCH_KEY = `
  window.__keySeen = null
  arguments[0].addEventListener('keydown', (event) => {
    if (window.__keySeen === null && event.ctrlKey && event.key === 'c') window.__keySeen = performance.timeOrigin + performance.now()
  }, true)
`

async function measure(driver, name, figure, binary) {
  const host = await visibleTerminal(driver)
  const renderer = await rendererOf(driver, host)
  const label = `${name} (${renderer})`
  // Which step a timeout came from.
  const step = (what, promise) =>
    promise.catch((error) => {
      error.message = `${label}, ${what}: ${error.message}`
      throw error
    })
  const first = watchScreen(await terminalColumns(driver, host, 0, 2))
  await step('the first prompt', first.next('ink', 0, 60000))
  first.stop()
  const promptColumns = await terminalColumns(driver, host, 9.5, 17)
  const prompt = watchScreen(promptColumns)
  await typeLine(driver, host, `PS1='${PS1}'`)
  await sleep(1000)
  await step('the prompt set', prompt.next('ink', Date.now() - 500))
  const memory = sampleMemory(applicationProcesses(binary))

  await (await host.findElement(By.css('.xterm-helper-textarea'))).sendKeys('seq 1 1000000')
  await sleep(500)
  const start = pressKeys(promptColumns, 'Return')
  const scrolled = await step('seq scrolling', prompt.next('blank', start, 300000))
  const done = await step('the prompt after seq', prompt.next('ink', scrolled, 300000))
  const seconds = (done - start) / 1000
  figure(`${label} seq 1 1000000`, SEQ_BYTES / seconds / 1e6, 'MB/s', { digits: 2, note: `(${seconds.toFixed(2)} s)` })
  prompt.stop()

  await typeLine(driver, host, 'yes')
  await sleep(YES_SECONDS * 1000)
  const flood = watchScreen(await terminalColumns(driver, host, 3.5, 12))
  await step('yes on screen', flood.next('blank', Date.now(), 30000))
  await driver.executeScript(WATCH_KEY, host)
  const pressed = pressKeys(promptColumns, 'ctrl+c')
  const back = await step('the prompt after Ctrl+C', flood.next('ink', pressed, 120000))
  flood.stop()
  const seen = await driver.executeScript('return window.__keySeen')
  const peak = memory.stop()
  figure(`${label} yes ${YES_SECONDS} s, Ctrl+C (X key) to the prompt on screen`, back - pressed, 'ms', {
    digits: 0,
    note: `(the key reached the page after ${seen === null ? '?' : (seen - pressed).toFixed(0)} ms)`,
  })
  figure(`${label} web process resident at its peak`, peak.rss.web, 'MiB', {
    digits: 0,
    note:
      `(share ${peak.web.toFixed(0)} MiB, ${peak.start.web.toFixed(0)} at the start; ` +
      `core resident ${peak.rss.core.toFixed(0)} MiB, share ${peak.core.toFixed(0)} MiB)`,
  })
}

// From here on the page finds no WebGL: new emulators draw text rows.
const WITHOUT_WEBGL = `
  const original = HTMLCanvasElement.prototype.getContext
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return kind === 'webgl2' ? null : original.call(this, kind, ...rest)
  }
`

// The reference: `seq 1 1000000` in an xterm of about the same size on the
// same display, over an OpenSSH connection already open, from ssh's start
// until it has handed xterm the last line (xterm reads as it draws).
async function xtermSeq(sshd, figure) {
  const client = opensshClient(sshd)
  const times = join(mkdtempSync(join(tmpdir(), 'bench-xterm-')), 'times')
  const script = 'a=$(date +%s%N); ssh -t "$@" "seq 1 1000000"; b=$(date +%s%N); echo "$a $b" > "$TIMES"'
  const child = spawn(
    'xterm',
    ['-geometry', '160x48', '-e', 'sh', '-c', script, 'sh', ...client.options, client.target],
    {
      stdio: 'ignore',
      env: { ...process.env, TIMES: times },
    },
  )
  try {
    for (let waited = 0; !existsSync(times) || !readFileSync(times, 'utf8').includes('\n'); waited += 100) {
      if (waited > 300000) throw new Error('xterm did not finish seq')
      await sleep(100)
    }
  } finally {
    child.kill()
    client.close()
  }
  const [a, b] = readFileSync(times, 'utf8').trim().split(' ').map(Number)
  const seconds = (b - a) / 1e9
  figure('reference: xterm over ssh seq 1 1000000', SEQ_BYTES / seconds / 1e6, 'MB/s', {
    digits: 2,
    note: `(${seconds.toFixed(2)} s)`,
  })
}

const ONLY = process.env.ONLY ?? ''
const RENDERER = process.env.RENDERER ?? ''
const executables = [{ label: '', binary: undefined }]
if (process.env.COMPARE) {
  executables[0].label = 'A '
  executables.push({ label: 'B ', binary: resolve(process.env.COMPARE) })
  console.log(`# bench A: ${process.env.TOLVANRIK_EXECUTABLE}, B: ${executables[1].binary}`)
}

// One window: the remote and the local terminal with WebGL, then with text rows.
async function floods(sshd, { label, binary }, name, figure) {
  // Rows alone: no emulator of the window ever holds a WebGL context.
  const driver = await openApplication({ binary, webgl: RENDERER === 'rows' ? false : 'card' })
  try {
    await addAndConnect(driver, sshd, name)
    await openModule(driver, 'Terminal')
    const local = () => click(driver, By.css("[aria-label='New local terminal']"))
    if (RENDERER !== 'rows') {
      if (ONLY !== 'local') await measure(driver, `${label}remote`, figure, binary)
      if (ONLY !== 'remote') {
        await local()
        await measure(driver, `${label}local`, figure, binary)
      }
    }
    if (RENDERER !== 'webgl') {
      await driver.executeScript(WITHOUT_WEBGL)
      if (ONLY !== 'local') {
        await click(driver, By.xpath(`//*[@role='tab'][contains(., ${JSON.stringify(name)})]`))
        await click(driver, By.css("[title='New terminal']"))
        await measure(driver, `${label}remote`, figure, binary)
      }
      if (ONLY !== 'remote') {
        await local()
        await measure(driver, `${label}local`, figure, binary)
      }
    }
  } catch (error) {
    await screenshot(driver, 'term-flood-failed').catch(() => {})
    throw error
  } finally {
    await driver.quit()
  }
}

test('terminal floods', { timeout: 3600000 }, async () => {
  const sshd = await TestSshd.start()
  try {
    await repeat(async ({ run, figure }) => {
      for (const executable of executables) await floods(sshd, executable, `Bench ${executable.label}${run}`, figure)
      if (process.env.XTERM !== '0' && haveXterm()) await xtermSeq(sshd, figure)
    })
  } finally {
    await sshd.stop()
  }
})
