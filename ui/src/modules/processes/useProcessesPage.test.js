// The Processes page's state and verbs over a scripted session, without a
// DOM: what runs when, what is asked first and what a second click does.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick } from 'vue'
import { deferred, fakeSession } from '../../testing/fakeSession.js'
import { dialogs, settleDialog } from '../../stores/dialogs.js'
import { toasts } from '../../stores/toasts.js'
import { PROCESS_LIST_COMMAND } from './processList.js'
import { SERVICE_LIST_COMMAND, serviceActionCommand } from './services.js'
import { PORTS_COMMAND } from './ports.js'
import { SIGNAL_REFRESH_MS, useProcessesPage } from './useProcessesPage.js'

const LISTING = `0.10 0.20 0.30 1/100 999
4242 1 me 0.5 0.1 2048 S 120 /usr/bin/sleep 300
4343 1 root 0.0 0.1 2048 S 120 /usr/sbin/cron -f
==start
4242 777001
4343 777002
==own
`
const SERVICES = `ssh.service loaded active running OpenBSD Secure Shell server
cron.service loaded active running Regular background program processing daemon
==FILES
ssh.service enabled enabled
sshd.service alias -
cron.service enabled enabled
`
const PORTS = 'tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:(("sshd",pid=4242,fd=3))\n'

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
const shownToasts = () => toasts.map((t) => [t.kind, t.text])
let scope
let session
// The page as shown, its first listing read.
async function shown(options) {
  session = fakeSession({ username: 'me', ...options })
  session.answer(PROCESS_LIST_COMMAND, LISTING).answer(SERVICE_LIST_COMMAND, SERVICES).answer(PORTS_COMMAND, PORTS)
  scope = effectScope()
  const p = scope.run(() => useProcessesPage(session, { active: () => true }))
  await flush()
  return p
}
const listings = () => session.commands().filter((c) => c === String(PROCESS_LIST_COMMAND)).length
const process = (p, pid) => p.processRows.find((row) => row.pid === pid)

beforeEach(() => {
  toasts.splice(0)
  dialogs.splice(0).forEach((d) => d.resolve(null))
})
afterEach(() => {
  scope?.stop()
  vi.useRealTimers()
})

describe('signals', () => {
  it('ask once however often the button is pressed while the question is open; declined, nothing runs', async () => {
    const p = await shown()
    const first = p.terminate(process(p, 4242), 'KILL')
    const second = p.terminate(process(p, 4242), 'KILL')
    const other = p.chooseSignal(process(p, 4343))
    await flush()
    expect(dialogs).toHaveLength(1)
    expect(dialogs[0]).toMatchObject({ title: 'Force kill process?', confirmText: 'Kill', danger: true })
    expect(await second).toMatchObject({ skipped: true })
    expect(await other).toMatchObject({ skipped: true })
    settleDialog(dialogs[0].id, null)
    expect(await first).toMatchObject({ declined: true })
    expect(session.commands().filter((c) => c.includes('kill -s'))).toEqual([])
  })

  it.each([
    ['an own process as the login user', 4242, false],
    ["another user's through sudo", 4343, true],
  ])('go to %s, and the list is read again a moment later', async (_, pid, sudo) => {
    const p = await shown()
    vi.useFakeTimers()
    const sent = p.chooseSignal(process(p, pid))
    await vi.advanceTimersByTimeAsync(0)
    settleDialog(dialogs[0].id, { signal: 'HUP' })
    session.answer(/kill -s HUP/, '')
    expect(await sent).toMatchObject({ ok: true })
    const signal = session.sent.find((entry) => entry.command.includes('kill -s'))
    expect(signal).toMatchObject({ sudo })
    expect(signal.command.split('\n').at(-1)).toBe(`kill -s HUP ${pid}`)
    expect(shownToasts()).toEqual([['success', `Sent SIGHUP to ${pid}`]])
    const before = listings()
    await vi.advanceTimersByTimeAsync(SIGNAL_REFRESH_MS)
    expect(listings()).toBe(before + 1)
  })

  it('that fail say so in a toast, and the list is read again all the same', async () => {
    const p = await shown()
    vi.useFakeTimers()
    session.answer(/kill -s TERM/, {
      code: 1,
      stderr: 'Process 4242 has ended since the list was read; no signal was sent.',
    })
    const sent = p.terminate(process(p, 4242), 'TERM')
    await vi.advanceTimersByTimeAsync(0)
    settleDialog(dialogs[0].id, {})
    expect(await sent).toMatchObject({ ok: false })
    expect(shownToasts()).toEqual([['error', 'Process 4242 has ended since the list was read; no signal was sent.']])
    const before = listings()
    await vi.advanceTimersByTimeAsync(SIGNAL_REFRESH_MS)
    expect(listings()).toBe(before + 1)
  })
})

describe('services', () => {
  const openServices = async (p) => {
    p.tab = 'services'
    await nextTick()
    await flush()
  }

  it('lists the alias of ssh.service as that unit only, and asks once before stopping it', async () => {
    const p = await shown()
    await openServices(p)
    expect(p.serviceRows.map((s) => s.unit)).toEqual(['cron.service', 'ssh.service'])
    const ssh = p.serviceRows[1]
    const stops = [p.serviceAction(ssh, 'stop'), p.serviceAction(ssh, 'stop'), p.serviceAction(ssh, 'restart')]
    await flush()
    expect(dialogs).toHaveLength(1)
    expect(dialogs[0]).toMatchObject({ title: 'Stop ssh.service?', confirmText: 'Stop', danger: true })
    settleDialog(dialogs[0].id, null)
    expect(await Promise.all(stops)).toMatchObject([{ declined: true }, { skipped: true }, { skipped: true }])
    expect(session.sent.filter((entry) => entry.sudo)).toEqual([])
  })

  it('run a verb through sudo, one at a time, and read the list again after it, worked or not', async () => {
    const p = await shown()
    await openServices(p)
    const gate = deferred()
    session.answer(String(serviceActionCommand('restart', 'cron.service')), () => gate.promise)
    const restart = p.serviceAction(p.serviceRows[0], 'restart')
    await flush()
    expect(p.page.isRunning('cron.service restart')).toBe(true)
    expect(await p.serviceAction(p.serviceRows[1], 'restart')).toMatchObject({ skipped: true })
    const listed = session.commands().filter((c) => c === String(SERVICE_LIST_COMMAND)).length
    gate.resolve('')
    expect(await restart).toMatchObject({ ok: true })
    expect(shownToasts()).toEqual([['success', 'cron.service: restart done']])
    session.answer(String(serviceActionCommand('enable', 'cron.service')), { code: 1, stderr: 'Access denied' })
    expect(await p.serviceAction(p.serviceRows[0], 'enable')).toMatchObject({ ok: false })
    expect(shownToasts().at(-1)).toEqual(['error', 'Access denied'])
    expect(session.commands().filter((c) => c === String(SERVICE_LIST_COMMAND)).length).toBe(listed + 2)
    expect(session.sent.filter((entry) => entry.sudo).map((entry) => entry.command)).toEqual([
      "systemctl restart -- 'cron.service'",
      "systemctl enable -- 'cron.service'",
    ])
  })

  it('run nothing on a server without systemd', async () => {
    const p = await shown({ systemd: false })
    await openServices(p)
    expect(p.noSystemd).toBe(true)
    expect(session.commands()).not.toContain(String(SERVICE_LIST_COMMAND))
  })
})

describe('the page', () => {
  it("shows a listing's failure as its banner, keeping the rows shown before", async () => {
    const p = await shown()
    session.answer(PROCESS_LIST_COMMAND, { code: 1, stderr: 'ps: not found' })
    await p.page.refresh()
    expect(p.page.error).toBe('ps: not found')
    expect(p.processRows.map((row) => row.pid)).toEqual([4242, 4343])
    expect(toasts).toHaveLength(0)
  })

  it('clears the filter between tabs, but keeps the pid a port links to', async () => {
    const p = await shown()
    p.filter = 'cron'
    p.tab = 'ports'
    await nextTick()
    expect(p.filter).toBe('')
    await flush()
    p.showPid(p.portRows[0].pid)
    await nextTick()
    expect([p.tab, p.filter]).toEqual(['processes', '4242'])
    expect(p.processRows.map((row) => row.pid)).toEqual([4242])
  })
})
