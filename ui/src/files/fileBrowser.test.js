import { describe, expect, it } from 'vitest'
import { createFileBrowser } from './fileBrowser.js'

const listing = (cwd, ...names) =>
  [cwd, ...names.flatMap((name) => [name, 'f', '1', '644', 'u', 'u', '1700000000.5', '', 'f'])].join('\0') + '\0'

// A session whose listings answer when the test says so, their output in two
// pieces cut inside an entry, as a stream may cut it.
function slowSession({ isRoot = false } = {}) {
  const pending = []
  return {
    isRoot,
    info: { home: '/home/u' },
    pending,
    execStreamed(cmd, onStdout, options) {
      return new Promise((resolve, reject) =>
        pending.push({ cmd: String(cmd), sudo: options?.sudo, signal: options?.signal, onStdout, resolve, reject }),
      )
    },
    run: () => Promise.reject(new Error('no names here')),
    async answer(index, output) {
      const { onStdout, resolve } = pending[index]
      const cut = Math.floor(output.length / 2) + 1
      await onStdout(output.slice(0, cut))
      await onStdout(output.slice(cut))
      resolve({ code: 0, stderr: '' })
    },
    fail(index, message) {
      pending[index].resolve({ code: 1, stderr: `${message}\n` })
    },
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('browsing', () => {
  it('a listing that answers late never replaces the folder asked for after it', async () => {
    const session = slowSession()
    const browser = createFileBrowser(session)
    const first = browser.browse('/slow')
    const second = browser.browse('/fast')
    session.answer(1, listing('/fast', 'f1'))
    await second
    session.answer(0, listing('/slow', 's1'))
    await first
    expect(browser.state.cwd).toBe('/fast')
    expect(browser.state.entries.map((e) => e.name)).toEqual(['f1'])
    expect(browser.state.loading).toBe(false)
  })

  it('stops reading the listing of a folder left behind', async () => {
    const session = slowSession()
    const browser = createFileBrowser(session)
    const first = browser.browse('/slow')
    expect(session.pending[0].signal.aborted).toBe(false)
    const second = browser.browse('/fast')
    expect(session.pending[0].signal.aborted).toBe(true)
    session.pending[0].reject('Cancelled')
    await first
    expect(browser.state.loading).toBe(true)
    await session.answer(1, listing('/fast', 'f1', 'f2'))
    await second
    expect(session.pending[1].signal.aborted).toBe(false)
    expect(browser.state).toMatchObject({ cwd: '/fast', error: '', loading: false })
    expect(browser.state.entries.map((e) => e.path)).toEqual(['/fast/f1', '/fast/f2'])
  })

  it('a late failure does not put an alert over the folder shown', async () => {
    const session = slowSession()
    const browser = createFileBrowser(session)
    const first = browser.browse('/gone')
    const second = browser.browse('/here')
    session.answer(1, listing('/here'))
    await second
    session.fail(0, 'No such file or directory')
    await first
    expect(browser.state.error).toBe('')
  })

  it('keeps history, goes back and forward, and resolves "~"', async () => {
    const session = slowSession()
    const browser = createFileBrowser(session)
    const step = async (promise, cwd) => {
      await settle()
      session.answer(session.pending.length - 1, listing(cwd, 'x'))
      await promise
    }
    await step(browser.browse('~'), '/home/u')
    expect(session.pending[0].cmd).toContain("cd -- '/home/u'")
    await step(browser.browse('~/logs'), '/home/u/logs')
    expect(session.pending[1].cmd).toContain("cd -- '/home/u/logs'")
    await step(browser.goUp(), '/home/u')
    expect(browser.state.back).toEqual(['/home/u', '/home/u/logs'])
    await step(browser.goBack(), '/home/u/logs')
    expect(browser.state.forward).toEqual(['/home/u'])
    await step(browser.goForward(), '/home/u')
    expect(browser.state.forward).toEqual([])
    expect(browser.state.back).toEqual(['/home/u', '/home/u/logs'])
  })

  it('a refused listing keeps the old entries and adds the sudo tip; sudo mode lists as root', async () => {
    const session = slowSession()
    const browser = createFileBrowser(session)
    const first = browser.browse('/srv')
    session.answer(0, listing('/srv', 'a'))
    await first
    const refused = browser.browse('/root')
    session.fail(0 + 1, "cd: can't cd to /root")
    await refused
    expect(browser.state.entries.map((e) => e.name)).toEqual(['a'])
    const denied = browser.browse('/root')
    session.fail(2, 'find: Permission denied')
    await denied
    expect(browser.state.error).toBe('find: Permission denied\nTip: enable "sudo" mode to browse as root.')
    browser.setSudo(true)
    expect(session.pending[3]).toMatchObject({ sudo: true })
    expect(session.pending[3].cmd).toContain("cd -- '/srv'")
  })

  it('takes a navigation request with sudo, and ignores one for another module', async () => {
    const session = slowSession()
    const browser = createFileBrowser(session)
    expect(browser.takeNavigation({ module: 'cron', path: '/etc' })).toBe(false)
    expect(browser.takeNavigation({ module: 'files', path: '/etc/nginx', sudo: true })).toBe(true)
    expect(session.pending[0]).toMatchObject({ sudo: true })
    expect(session.pending[0].cmd).toContain("'/etc/nginx'")
  })

  it('select all takes the visible rows only', async () => {
    const session = slowSession()
    const browser = createFileBrowser(session)
    const done = browser.browse('/d')
    session.answer(0, listing('/d', '.env', 'a', 'b'))
    await done
    browser.state.showHidden = false
    browser.selectAll()
    expect([...browser.state.selection]).toEqual(['/d/a', '/d/b'])
  })
})
