// Starts the executable through WebKitWebDriver (started by ./run) and waits
// until its page is loaded.
import { execFileSync, spawn } from 'node:child_process'
import { readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { Builder, Capabilities } from 'selenium-webdriver'

export const PAGE_URL = 'tolvanrik://localhost/index.html'

// The terminal emulator draws through WebGL where the window has a graphics
// card and the engine offers a context, and then has no text on the page to
// read back. Tests read the screen, so their emulators draw text rows unless
// `webgl` is set: true leaves the choice to the window (here, on a software
// rasterizer: text rows), 'card' has the window say it draws on a card (the
// benchmarks read the X screen instead).
const WITHOUT_WEBGL = `
  const original = HTMLCanvasElement.prototype.getContext
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return kind === 'webgl2' ? null : original.call(this, kind, ...rest)
  }
`

// `binary` and `args` start another executable or add arguments after --automation.
export async function openApplication({ binary, args = [], webgl = false } = {}) {
  const executable = binary ?? process.env.TOLVANRIK_EXECUTABLE
  const server = process.env.WEBDRIVER_URL
  if (!executable || !server) throw new Error('run the end-to-end tests through e2e/run')

  const capabilities = new Capabilities()
  capabilities.setBrowserName('tolvanrik')
  const graphics = webgl === 'card' ? ['--graphics=card'] : []
  capabilities.set('webkitgtk:browserOptions', { binary: executable, args: ['--automation', ...graphics, ...args] })
  const driver = await new Builder().usingServer(server).withCapabilities(capabilities).build()
  await driver.manage().setTimeouts({ script: 10000, pageLoad: 20000 })
  await driver.wait(
    async () => (await driver.executeScript('return document.readyState')) === 'complete',
    20000,
    'the page did not load',
  )
  if (!webgl) await driver.executeScript(WITHOUT_WEBGL)
  return driver
}

// Drags files from a point of the screen to another with the test tool built
// beside the executable; resolves with its exit code.
export function dragFiles([fromX, fromY], [toX, toY], paths) {
  const tool = join(dirname(process.env.TOLVANRIK_EXECUTABLE), 'tolvanrik_drag_files')
  return new Promise((resolve, reject) => {
    const child = spawn(tool, [fromX, fromY, toX, toY, ...paths].map(String), { stdio: 'inherit' })
    const timer = setTimeout(() => child.kill('SIGKILL'), 15000)
    child.on('error', reject)
    child.on('exit', (code) => {
      clearTimeout(timer)
      resolve(code)
    })
  })
}

// Asks the application's window to close as a window manager's close button
// does (WM_DELETE_WINDOW), with the test tool built beside the executable.
export function askWindowToClose() {
  const id = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Tolvanrik$'], {
    encoding: 'utf8',
  })
    .trim()
    .split('\n')[0]
  const tool = join(dirname(process.env.TOLVANRIK_EXECUTABLE), 'tolvanrik_close_window')
  execFileSync(tool, [id], { stdio: 'inherit', timeout: 15000 })
}

// The pid of the executable this run started: the one on this run's display
// and home (other runs on the machine have their own).
export function applicationPid() {
  const executable = realpathSync(process.env.TOLVANRIK_EXECUTABLE)
  const wanted = [`DISPLAY=${process.env.DISPLAY}`, `HOME=${process.env.HOME}`]
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== executable) continue
      const environment = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0')
      if (wanted.every((line) => environment.includes(line))) return Number(entry)
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return null
}
