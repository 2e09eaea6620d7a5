// A flood's scrolls told once a chunk, over the real emulator: where the view
// ends up, what the public onScroll hears, and which rows are drawn again,
// and the line feeds told only to a listener.
import { describe, it, expect, afterEach } from 'vitest'
import { Terminal as Emulator } from '@xterm/xterm'
import { coalesceScrolls } from './scrollEvents.js'
import { guardParsing } from './parserGuard.js'

const E = '\x1b'
const lines = (from, count) => Array.from({ length: count }, (_, i) => `line ${from + i}`).join('\r\n') + '\r\n'

let emulators = []
afterEach(() => {
  for (const emulator of emulators) emulator.dispose()
  emulators = []
})

function open({ coalesced = true, scrollback = 1000 } = {}) {
  const emulator = new Emulator({ allowProposedApi: true, cols: 40, rows: 10, scrollback })
  emulators.push(emulator)
  const host = document.createElement('div')
  document.body.appendChild(host)
  emulator.open(host)
  expect(guardParsing(emulator, () => {})).toBe(true)
  if (coalesced) expect(coalesceScrolls(emulator)).toBe(true)
  const told = []
  emulator.onScroll((position) => told.push(position))
  return { emulator, told }
}

const write = (emulator, text) => new Promise((resolve) => emulator.write(text, resolve))
const row = (emulator, y) => emulator.buffer.active.getLine(emulator.buffer.active.viewportY + y).translateToString(true)

// The rows the emulator is asked to draw again, widest span, from here on.
function drawn(emulator) {
  const service = emulator._core._renderService
  const refresh = service.refreshRows.bind(service)
  const span = { start: Infinity, end: -1 }
  service.refreshRows = (start, end, ...rest) => {
    span.start = Math.min(span.start, start)
    span.end = Math.max(span.end, end)
    return refresh(start, end, ...rest)
  }
  return span
}

describe('scrolls told once a chunk', () => {
  it('leaves the view at the end and tells the last position once', async () => {
    const { emulator, told } = open()
    await write(emulator, lines(1, 500))
    const { baseY, viewportY } = emulator.buffer.active
    expect(viewportY).toBe(baseY)
    expect(told).toEqual([baseY])
    expect(row(emulator, 8)).toBe('line 500')
    await write(emulator, lines(501, 3))
    expect(told).toEqual([baseY, baseY + 3])
  })

  it('ends as telling each scroll ends, scrollback full or not', async () => {
    for (const scrollback of [1000, 50]) {
      const each = open({ coalesced: false, scrollback })
      const once = open({ scrollback })
      for (const { emulator } of [each, once]) {
        await write(emulator, lines(1, 200))
        await write(emulator, lines(201, 30))
      }
      expect(once.emulator.buffer.active.viewportY).toBe(each.emulator.buffer.active.viewportY)
      expect(once.told.at(-1)).toBe(each.told.at(-1))
      for (let y = 0; y < 10; y++) expect(row(once.emulator, y)).toBe(row(each.emulator, y))
    }
  })

  it('tells each line feed to whoever listens, from the first line after they start', async () => {
    const { emulator } = open()
    await write(emulator, lines(1, 50))
    let fed = 0
    const listening = emulator.onLineFeed(() => fed++)
    await write(emulator, lines(51, 40))
    expect(fed).toBe(40)
    listening.dispose()
    await write(emulator, lines(91, 10))
    expect(fed).toBe(40)
    expect(row(emulator, 8)).toBe('line 100')
  })

  it('draws again every row the scrolls moved', async () => {
    for (const [name, before, chunk, rows] of [
      ['the whole screen', lines(1, 20), lines(21, 5), { start: 0, end: 9 }],
      // The region is rows 3 to 6 and the cursor on its last row.
      ['a scroll region', `${lines(1, 20)}${E}[3;6r${E}[6;1H`, '\n\n\n', { start: 2, end: 5 }],
    ]) {
      const { emulator } = open()
      await write(emulator, before)
      const span = drawn(emulator)
      await write(emulator, chunk)
      expect(span, name).toEqual(rows)
    }
  })
})
