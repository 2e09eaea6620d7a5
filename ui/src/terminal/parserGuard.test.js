// Whatever a program sends, the output after it reaches the screen: the real
// emulator behind the terminal session, fed what full-screen programs send
// (queries, mode changes, sequences it does not know) and a handler that
// throws, then a line whose text must show and whose bytes must be settled.
import { describe, it, expect, afterEach } from 'vitest'
import { Terminal as Emulator } from '@xterm/xterm'
import { TerminalSession } from './terminalSession.js'
import { guardParsing } from './parserGuard.js'

const E = '\x1b'
const bytes = (text) => new TextEncoder().encode(text)
const screen = (emulator) => {
  const buffer = emulator.buffer.active
  const lines = []
  for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true))
  return lines.join('\n')
}

let emulators = []
afterEach(() => {
  for (const emulator of emulators) emulator.dispose()
  emulators = []
})

function openSession() {
  const emulator = new Emulator({ allowProposedApi: true, cols: 80, rows: 24 })
  emulators.push(emulator)
  const host = document.createElement('div')
  document.body.appendChild(host)
  emulator.open(host)
  const replies = []
  emulator.onData((text) => replies.push(text))
  expect(guardParsing(emulator, () => {})).toBe(true)
  const session = new TerminalSession({
    termId: 't',
    backend: { open: async () => {}, write: async () => {} },
    emulator,
    fit: () => {},
    hostWidth: () => 80,
    visible: () => true,
    frame: (step) => setTimeout(step, 0),
  })
  return { emulator, session, replies }
}

// Settles with 'settled' once the emulator has taken the bytes, else 'held'.
const settles = (promise) =>
  Promise.race([promise.then(() => 'settled'), new Promise((resolve) => setTimeout(() => resolve('held'), 2000))])

describe('output after anything a program sends', () => {
  it.each([
    ['a mode request (DECRQM), as vim sends', `${E}[?12$p${E}[?2026$p${E}[4$p`],
    ['device attributes, primary and secondary', `${E}[c${E}[>c${E}[>0q`],
    ['colour queries', `${E}]10;?\x07${E}]11;?${E}\\`],
    ['terminal capability queries', `${E}P+q436f${E}\\${E}P+q6b75${E}\\`],
    ['a cursor position request', `${E}[6n`],
    ['window reports and the title stack', `${E}[14t${E}[18t${E}[22;0;0t${E}[23;0;0t`],
    ['keyboard protocol queries and modes', `${E}[?u${E}[>1u${E}[<u${E}[>4;2m${E}[?4m${E}[>4;m`],
    ['sequences nobody knows', `${E}[0%m${E}Pzz${E}\\${E}[?9999h${E}[99;99;99y${E}_app${E}\\`],
    ['focus, paste and blink modes', `${E}[?1004h${E}[?2004h${E}[?12h${E}[?12l${E}[?1004l${E}[?2004l`],
  ])('%s', async (_name, sent) => {
    const { emulator, session } = openSession()
    await session.start()
    expect(await settles(session.received(bytes(`before ${sent} between`)))).toBe('settled')
    expect(await settles(session.received(bytes('\r\nand after it')))).toBe('settled')
    expect(screen(emulator)).toContain('and after it')
  })

  it('answers a mode request', async () => {
    const { session, replies } = openSession()
    await session.start()
    await session.received(bytes(`${E}[?25$p`))
    expect(replies).toContain(`${E}[?25;1$y`)
  })

  it('skips a chunk whose handler throws and draws the next', async () => {
    const { emulator, session } = openSession()
    emulator.parser.registerCsiHandler({ final: 'z' }, () => {
      throw new Error('a handler that fails')
    })
    await session.start()
    expect(await settles(session.received(bytes(`ok ${E}[5z lost`)))).toBe('settled')
    expect(await settles(session.received(bytes('\r\ndrawn after it')))).toBe('settled')
    expect(screen(emulator)).toContain('drawn after it')
    // The parser starts afresh: the next sequence is read as one.
    await session.received(bytes(`${E}[1;1Htop line`))
    expect(screen(emulator).split('\n')[0]).toMatch(/^top line/)
  })
})

describe('the terminal session', () => {
  const fakeEmulator = (write) => ({ cols: 80, rows: 24, write })

  it('passes the bytes on unchanged when the highlighter fails, and colours again after', async () => {
    const written = []
    const session = new TerminalSession({
      termId: 't',
      backend: { open: async () => {} },
      emulator: fakeEmulator((text, done) => {
        written.push(text)
        done?.()
      }),
      fit: () => {},
      hostWidth: () => 80,
      visible: () => true,
      frame: (step) => step(),
    })
    await session.start()
    session.highlighter.write = () => {
      throw new Error('broken')
    }
    await session.received(bytes('plain error text'))
    await session.received(bytes('fatal error'))
    expect(written).toEqual(['plain error text', `${E}[91mfatal${E}[39m ${E}[91merror${E}[39m`])
  })

  it('settles and goes on when the emulator refuses a write', async () => {
    const written = []
    let refuse = true
    const session = new TerminalSession({
      termId: 't',
      backend: { open: async () => {} },
      emulator: fakeEmulator((text, done) => {
        if (refuse) {
          refuse = false
          throw new Error('refused')
        }
        written.push(text)
        done()
      }),
      fit: () => {},
      hostWidth: () => 80,
      visible: () => true,
      frame: (step) => step(),
    })
    await session.start()
    expect(await settles(session.received(bytes('lost')))).toBe('settled')
    expect(await settles(session.received(bytes('next')))).toBe('settled')
    expect(written).toEqual(['next'])
  })
})
