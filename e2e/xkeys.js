// Real key presses through the X server, as a keyboard gives them: xdotool
// under the test's Xvfb, with the pointer over the element that should get
// them (without a window manager the keys go to the window under the pointer).
import { execFileSync } from 'node:child_process'

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' })

// The application's window on the X screen: its id and origin.
function applicationWindow() {
  const id = xdotool('search', '--sync', '--onlyvisible', '--name', '^Tolvanrik$').trim().split('\n')[0]
  const shell = xdotool('getwindowgeometry', '--shell', id)
  const value = (name) => Number(shell.match(new RegExp(`^${name}=(-?\\d+)`, 'm'))[1])
  return { id, x: value('X'), y: value('Y') }
}

// Moves the pointer over the middle of `element` and gives the window the
// keyboard, so that no window that appears under the pointer takes the keys.
export async function pointAt(driver, element) {
  const box = await driver.executeScript(
    'const r = arguments[0].getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }',
    element,
  )
  const origin = applicationWindow()
  xdotool('mousemove', String(Math.round(origin.x + box.x)), String(Math.round(origin.y + box.y)))
  xdotool('windowfocus', '--sync', origin.id)
}

// Types `text` key by key.
export const typeKeys = (text) => xdotool('type', '--delay', '50', '--', text)

// Presses keys by their X names ("Return", "Escape", "ctrl+x").
export const pressKeys = (...keys) => xdotool('key', '--delay', '30', '--clearmodifiers', ...keys)
