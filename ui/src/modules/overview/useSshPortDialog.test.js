// The SSH port dialog over a scripted session, without a DOM: what its list
// of steps says as the change goes on, and that each step runs once however
// often its button is pressed. The steps themselves are tested in sshPort.test.js.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { deferred, fakeSession } from '../../testing/fakeSession.js'
import { toasts } from '../../stores/toasts.js'
import { portChangeScript } from './sshdScripts.js'
import { SSH_PORTS_PROBE } from './sshPorts.js'

vi.mock('../../api.js', () => ({ api: { testPort: vi.fn() } }))
vi.mock('../../stores/tabs.js', () => ({ saveServer: vi.fn(async () => ({})) }))
const { api } = await import('../../api.js')
const { saveServer } = await import('../../stores/tabs.js')
const { useSshPortDialog } = await import('./useSshPortDialog.js')

const marks = (d) => d.steps.map((step) => [step.text.trim(), step.mark])

let scope
let session
let ends
function opened(status = { sshPorts: [22], firewall: 'ufw' }) {
  session = fakeSession({ username: 'me' })
  Object.assign(session.profile, { id: 'p1', name: 'web-1' })
  // The change reads sshd's ports again before it writes them.
  session.answer(SSH_PORTS_PROBE, '==sshT\nport 22\n==sshcfg\n')
  ends = { done: vi.fn(), close: vi.fn() }
  scope = effectScope()
  return scope.run(() => useSshPortDialog(session, status, ends))
}

beforeEach(() => {
  toasts.splice(0)
  api.testPort.mockReset()
  saveServer.mockClear()
})
afterEach(() => scope?.stop())

describe('the SSH port dialog', () => {
  it('lists each step as it stands, and runs the add once however often it is pressed', async () => {
    const d = opened()
    d.state.newPort = '2222'
    const added = deferred()
    session.answer(portChangeScript([22, 2222], [2222], []), () => added.promise)
    const first = d.change()
    const second = d.change()
    await vi.waitUntil(() => d.state.step === 'adding')
    expect(d.page.isRunning('change')).toBe(true)
    expect(d.busy).toBe(true)
    expect(marks(d)).toEqual([['Add port 2222 (sshd, firewall, SELinux)', 'current']])
    // A running step cannot be closed.
    d.dismiss()
    expect([ends.done, ends.close].map((end) => end.mock.calls.length)).toEqual([0, 0])

    api.testPort.mockResolvedValueOnce(null)
    added.resolve('sshd now listens on: 22, 2222\n')
    await first
    expect(await second).toMatchObject({ skipped: true })
    expect(session.sent.filter((entry) => entry.via === 'job')).toHaveLength(1)
    expect(marks(d)).toEqual([
      ['Add port 2222 (sshd, firewall, SELinux)', 'done'],
      ['Log in on port 2222', 'done'],
    ])
    expect(d.testedNote.trim()).toBe(
      'Login on port 2222 works. Finish to stop sshd listening on port 22 and close it in ufw. The saved server is switched to the new port.',
    )
    // Past the form, closing counts as done: the status is read again.
    d.dismiss()
    expect(ends.done).toHaveBeenCalledTimes(1)
  })

  it('a login that fails on the new port is marked so, with the message kept in the dialog', async () => {
    const d = opened()
    d.state.newPort = '2222'
    session.answer(portChangeScript([22, 2222], [2222], []), 'ok\n')
    api.testPort.mockRejectedValueOnce(new Error('Connection timed out'))
    await d.change()
    expect(marks(d)).toEqual([
      ['Add port 2222 (sshd, firewall, SELinux)', 'done'],
      ['Log in on port 2222', 'failed'],
    ])
    expect(d.state.testError).toBe('Connection timed out')
    expect(toasts).toEqual([])
  })

  it('closing the form is a close without reading the status again', () => {
    const d = opened()
    d.dismiss()
    expect([ends.done, ends.close].map((end) => end.mock.calls.length)).toEqual([0, 1])
  })
})
