import { describe, it, expect, vi } from 'vitest'
import { TerminalSession, ENDED_NOTICE, FLOOD_BATCH, FLOOD_PIECE } from './terminalSession.js'

const utf8 = new TextEncoder()
const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

// A fake emulator and backend; `open` can be made to fail.
// Frames come when the test says, unless `frames` is left out: then at once.
function setup({ openError = null, highlight = true, visible = true, width = 800, frames = null } = {}) {
  const emulator = {
    cols: 80,
    rows: 24,
    screen: '',
    write: (text, done) => {
      emulator.screen += text
      done?.()
    },
  }
  const calls = []
  const channels = []
  const backend = {
    open: vi.fn((cols, rows, command, onBytes) => {
      calls.push(['open', cols, rows, command])
      channels.push(onBytes)
      return openError ? Promise.reject(openError) : Promise.resolve(null)
    }),
    write: vi.fn((text) => (calls.push(['write', text]), Promise.reject('Terminal closed'))),
    resize: vi.fn((cols, rows) => (calls.push(['resize', cols, rows]), Promise.resolve(null))),
    close: vi.fn(() => Promise.reject('Terminal closed')),
  }
  const view = { visible, width, nextSize: null }
  const onExit = vi.fn()
  const session = new TerminalSession({
    termId: 't1',
    backend,
    emulator,
    command: 'htop',
    highlight,
    fit: () => {
      if (view.nextSize === 'throw') throw new Error('no size')
      if (view.nextSize) Object.assign(emulator, view.nextSize)
    },
    hostWidth: () => view.width,
    visible: () => view.visible,
    onExit,
    frame: frames ? (step) => frames.push(step) : (step) => step(),
  })
  const output = (text) => channels.at(-1)(utf8.encode(text))
  return { session, emulator, backend, calls, view, onExit, output }
}

describe('TerminalSession', () => {
  it('opens with the emulator size and command, then writes output through the highlighter', async () => {
    const { session, emulator, calls, output } = setup()
    await session.start()
    expect(calls).toEqual([['open', 80, 24, 'htop']])
    expect(session.lastSize).toBe('80x24')
    output('failed at /etc/hosts')
    expect(emulator.screen).toBe('\x1b[91mfailed\x1b[39m at \x1b[36m/etc/hosts\x1b[39m')
  })

  it('passes output unchanged with the switch off and colours only later output once on', async () => {
    const { session, emulator, output } = setup({ highlight: false })
    await session.start()
    output('error 1\r\n')
    expect(emulator.screen).toBe('error 1\r\n')
    session.setHighlight(true)
    output('error')
    expect(emulator.screen).toBe('error 1\r\n\x1b[91merror\x1b[39m')
  })

  it('settles output once written, batching what comes while the emulator is busy, a flood uncoloured', async () => {
    const { session, emulator, output } = setup()
    const pending = []
    emulator.write = (text, done) => pending.push({ text, done })
    await session.start()
    const first = output('error 1 ')
    const later = [output('error 2 '), output('x'.repeat(FLOOD_BATCH) + ' error 3')]
    expect(pending.map((write) => write.text)).toEqual(['\x1b[91merror\x1b[39m \x1b[33m1\x1b[39m '])
    pending[0].done()
    await first
    // The flood in pieces, uncoloured; done with the last.
    expect(
      pending
        .slice(1)
        .map((write) => write.text)
        .join(''),
    ).toBe('error 2 ' + 'x'.repeat(FLOOD_BATCH) + ' error 3')
    let settled = false
    Promise.all(later).then(() => (settled = true))
    await settle()
    expect(settled).toBe(false)
    pending.at(-1).done()
    await settle()
    expect(settled).toBe(true)
    output('error 4')
    expect(pending.at(-1).text).toBe('\x1b[91merror\x1b[39m \x1b[33m4\x1b[39m')
  })

  it('writes at most once a frame, all that arrived since the last write', async () => {
    const frames = []
    const drawFrame = () => frames.splice(0).forEach((step) => step())
    const { session, emulator, output } = setup({ frames, highlight: false })
    const writes = []
    emulator.write = (text, done) => writes.push({ text, done })
    await session.start()
    const first = [output('a'), output('b')]
    expect(writes).toEqual([])
    drawFrame()
    expect(writes.map((write) => write.text)).toEqual(['ab'])
    output('c')
    drawFrame() // the emulator is still busy: nothing more
    expect(writes).toHaveLength(1)
    writes[0].done()
    await Promise.all(first)
    output('d')
    expect(writes).toHaveLength(1)
    drawFrame()
    expect(writes.map((write) => write.text)).toEqual(['ab', 'cd'])
    expect(frames).toEqual([])
  })

  it('hands a flood over one piece at a time, each output settling once the piece it ends in is parsed', async () => {
    const frames = []
    const { session, emulator, output } = setup({ frames, highlight: false })
    const writes = []
    emulator.write = (text, done) => writes.push({ text, done })
    await session.start()
    // One output longer than a piece, then a short one and one that ends in the third piece.
    const texts = ['y\n'.repeat(FLOOD_PIECE / 2 + 10), 'short', 'z'.repeat(FLOOD_PIECE)]
    const settled = texts.map(() => false)
    texts.forEach((text, i) => output(text).then(() => (settled[i] = true)))
    frames.splice(0).forEach((step) => step())
    expect(writes.map((write) => write.text.length)).toEqual([FLOOD_PIECE])
    const parse = async (i) => {
      writes[i].done()
      await settle()
      return [...settled]
    }
    // What comes while a piece is parsed joins the queue, and the rest
    // follows once it is parsed, without waiting for a frame.
    output('m')
    expect(await parse(0)).toEqual([false, false, false])
    expect(writes.map((write) => write.text.length)).toEqual([FLOOD_PIECE, FLOOD_PIECE])
    expect(await parse(1)).toEqual([true, true, false])
    expect(writes.map((write) => write.text).join('')).toBe(texts.join('') + 'm')
    expect(writes[2].text).toBe('z'.repeat(25) + 'm')
    expect(frames).toEqual([])
    // Nothing more is written until the last piece is parsed.
    output('later')
    frames.splice(0).forEach((step) => step())
    expect(writes).toHaveLength(3)
    expect(await parse(2)).toEqual([true, true, true])
    frames.splice(0).forEach((step) => step())
    expect(writes.at(-1).text).toBe('later')
  })

  it('reports its own end once and ignores other termIds', async () => {
    const { session, emulator, onExit } = setup()
    await session.start()
    session.exited('other')
    expect(session.ended).toBe(false)
    session.exited('t1')
    session.exited('t1')
    expect(onExit).toHaveBeenCalledTimes(1)
    expect(emulator.screen).toBe(ENDED_NOTICE)
    expect(ENDED_NOTICE).toBe('\r\n\x1b[90mSession ended. Press Enter to start a new one.\x1b[0m\r\n')
  })

  it('sends input while running; once ended only Enter counts, and it restarts under the same termId', async () => {
    const { session, emulator, backend, calls } = setup()
    await session.start()
    session.input('ls\r')
    await settle() // the write's rejection is swallowed
    session.exited('t1')
    for (const key of ['x', '\x1b[A', 'exit\r']) session.input(key)
    expect(calls.filter(([kind]) => kind === 'write')).toEqual([['write', 'ls\r']])
    emulator.screen = ''
    session.input('\r')
    await settle()
    expect(emulator.screen).toBe('\r\n')
    expect(backend.open).toHaveBeenCalledTimes(2)
    expect(session.ended).toBe(false)
  })

  it('shows a failed open in red, ends, and retries on Enter', async () => {
    const { session, emulator, backend } = setup({ openError: 'Not connected' })
    await session.start()
    expect(emulator.screen).toBe('\r\n\x1b[31mFailed to open terminal: Not connected\x1b[0m\r\n')
    expect(session.ended).toBe(true)
    session.input('\r')
    await settle()
    expect(backend.open).toHaveBeenCalledTimes(2)
  })

  it('resizes only when fitting gives a new size, on screen and while running', async () => {
    const { session, view, calls } = setup()
    await session.start()
    const resizes = () => calls.filter(([kind]) => kind === 'resize')
    const cases = [
      { name: 'same size', change: {}, expect: 0 },
      { name: 'hidden', change: { visible: false, nextSize: { cols: 90, rows: 30 } }, expect: 0 },
      { name: 'no width', change: { width: 0, nextSize: { cols: 90, rows: 30 } }, expect: 0 },
      { name: 'fit fails', change: { nextSize: 'throw' }, expect: 0 },
      { name: 'new size', change: { nextSize: { cols: 100, rows: 30 } }, expect: 1 },
      { name: 'unchanged after that', change: { nextSize: null }, expect: 1 },
    ]
    for (const c of cases) {
      Object.assign(view, { visible: true, width: 800, nextSize: null }, c.change)
      session.fitAndResize()
      expect(resizes().length, c.name).toBe(c.expect)
    }
    expect(resizes()[0]).toEqual(['resize', 100, 30])

    session.exited('t1')
    view.nextSize = { cols: 120, rows: 40 }
    session.fitAndResize()
    expect(resizes().length).toBe(1)
  })

  it('closing ignores the core refusing', async () => {
    const { session } = setup()
    await expect(session.close()).resolves.toBeUndefined()
  })
})
