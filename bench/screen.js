// What the X screen shows and real key presses, both on the machine's
// clock: the screen watcher (screen_watch.c, built on first use) reports
// when a rectangle of the terminal gains or loses ink, and xdotool presses
// keys through the X server as a keyboard would. Shared by the benchmarks.
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'

// `source`, a C file beside this one, compiled once per run with `flags`.
const built = new Map()
export function builtTool(source, flags = []) {
  if (!built.has(source)) {
    const out = join(mkdtempSync(join(tmpdir(), 'bench-tool-')), source.replace(/\.c$/, ''))
    execFileSync('cc', ['-O2', '-o', out, new URL(`./${source}`, import.meta.url).pathname, ...flags])
    built.set(source, out)
  }
  return built.get(source)
}
const watcherBinary = () => builtTool('screen_watch.c', ['-lX11'])

// The application's window on the X screen: its origin. With `pid`, that
// process's window (waiting until it is shown), titled `title`.
export function windowOrigin(pid, title = 'Tolvanrik') {
  const whose = pid === undefined ? [] : ['--all', '--pid', String(pid)]
  const id = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', ...whose, '--name', `^${title}$`], {
    encoding: 'utf8',
  })
    .trim()
    .split('\n')[0]
  const shell = execFileSync('xdotool', ['getwindowgeometry', '--shell', id], { encoding: 'utf8' })
  const value = (name) => Number(shell.match(new RegExp(`^${name}=(-?\\d+)`, 'm'))[1])
  return { id, x: value('X'), y: value('Y') }
}

// The screen rectangle of columns [from, to) of the emulator in `host`, all
// its rows: from the emulator's screen element and its font's cell width.
export async function terminalColumns(driver, host, from, to) {
  const box = await driver.executeScript(
    `const screen = arguments[0].querySelector('.xterm-screen')
     const r = screen.getBoundingClientRect()
     const context = document.createElement('canvas').getContext('2d')
     context.font = '13px ' + getComputedStyle(arguments[0].querySelector('.xterm')).fontFamily
     return { left: r.left, top: r.top, height: r.height, cell: context.measureText('W').width }`,
    host,
  )
  const origin = windowOrigin()
  return {
    x: Math.round(origin.x + box.left + from * box.cell),
    y: Math.round(origin.y + box.top),
    width: Math.max(1, Math.round((to - from) * box.cell)),
    height: Math.round(box.height),
    windowId: origin.id,
  }
}

// Watches `rect` for ink; `next(state, after)` resolves with the machine's
// time (ms) of the first change to `state` ("ink" or "blank") at or after
// `after`, or the current state if it already holds since then. Ink is what
// stands out from the terminal's background or, with `text`, any two colours
// far apart (text on whatever background).
export function watchScreen(rect, { text = false } = {}) {
  const mode = text ? ['text'] : []
  const child = spawn(watcherBinary(), [...[rect.x, rect.y, rect.width, rect.height].map(String), ...mode], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const events = []
  const waiting = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    const [state, at] = line.split(' ')
    events.push({ state, at: Number(at) })
    for (const wait of [...waiting]) wait()
  })
  return {
    next(state, after = 0, timeout = 120000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const last = events.at(-1)
          const hit = events.find((event) => event.state === state && event.at >= after)
          const holds = last && last.state === state && last.at < after ? after : null
          const at = hit?.at ?? holds
          if (at === null || at === undefined) return false
          waiting.splice(waiting.indexOf(check), 1)
          clearTimeout(timer)
          resolve(at)
          return true
        }
        const timer = setTimeout(() => {
          waiting.splice(waiting.indexOf(check), 1)
          reject(new Error(`the screen did not turn ${state}`))
        }, timeout)
        waiting.push(check)
        check()
      })
    },
    stop() {
      child.kill()
    },
  }
}

// Presses keys (xdotool names, like "ctrl+c") through the X server with the
// pointer over `rect`; the machine's time just before the press.
export function pressKeys(rect, keys) {
  execFileSync('xdotool', ['mousemove', String(rect.x + 2), String(rect.y + Math.round(rect.height / 2))])
  const at = Date.now()
  execFileSync('xdotool', ['key', '--clearmodifiers', keys])
  return at
}
