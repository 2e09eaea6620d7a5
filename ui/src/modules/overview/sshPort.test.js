import { describe, expect, it, vi } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import { createPortChange, portSetup, validateNewPort } from './sshPort.js'
import { SSH_PORTS_PROBE } from './sshPorts.js'

describe('before anything runs', () => {
  it.each([
    ['', [22], 22, 'Enter a port from 1 to 65535'],
    ['0', [22], 22, 'Enter a port from 1 to 65535'],
    ['70000', [22], 22, 'Enter a port from 1 to 65535'],
    ['22.5', [22], 22, 'Enter a port from 1 to 65535'],
    ['22', [22], 22, 'sshd already listens on port 22'],
    [
      '2222',
      [22, 2022],
      null,
      'sshd listens on several ports and none matches the port this app uses. Change the ports by hand.',
    ],
    [' 2222 ', [22], 22, ''],
  ])('port %j with sshd on %j and old port %j', (text, ports, old, message) => {
    expect(validateNewPort(text, ports, old)).toBe(message)
  })

  it('a profile port sshd does not listen on means forwarding', () => {
    expect(portSetup(22, [22])).toEqual({ forwarded: false, oldPort: 22 })
    expect(portSetup(2200, [22])).toEqual({ forwarded: true, oldPort: 22 })
    expect(portSetup(2200, [22, 2022])).toEqual({ forwarded: true, oldPort: null })
  })
})

const PROFILE = {
  id: 'p1',
  name: 'web-1',
  host: '10.0.0.5',
  port: 22,
  username: 'ann',
  authMethod: 'key',
  keyPath: '/k',
  color: null,
  group: null,
}

// Jobs end as the list says, in order; each record keeps its script. sshd
// listens on `live` (the quick actions' `sshPorts` unless said otherwise);
// the status probe after a failed finish answers `probe`.
function harness({ jobs = [], tests = [], probe = null, profile = PROFILE, sshPorts = [22], live = sshPorts } = {}) {
  const session = {
    profile,
    job: vi.fn(async (title, script) => ({ title, script: String(script), ...jobs.shift() })),
    sudo: vi.fn(async (script) => {
      const answer = script === SSH_PORTS_PROBE ? live : probe
      if (answer instanceof Error) throw answer
      return Array.isArray(answer) ? `==sshT\n${answer.map((p) => `port ${p}`).join('\n')}\n==sshcfg\n` : answer
    }),
  }
  const testPort = vi.fn(async () => {
    const failure = tests.shift()
    if (failure) throw new Error(failure)
    return null
  })
  const deps = {
    session,
    status: { sshPorts, firewall: 'ufw' },
    testPort,
    saveServer: vi.fn(async () => ({})),
    toast: { ok: vi.fn(), err: vi.fn() },
  }
  const done = vi.fn()
  const flow = createPortChange(deps, done)
  return { ...deps, flow, done }
}

const ok = { status: 'success', output: 'sshd now listens on: 22, 2222\n' }

describe('the steps', () => {
  it('add, test, finish: the old port closed, the profile switched', async () => {
    const h = harness({ jobs: [ok, ok] })
    h.flow.state.newPort = '2222'
    await h.flow.change()
    expect(h.session.job.mock.calls[0][0]).toBe('SSH: add port 2222')
    expect(h.session.job.mock.calls[0][2]).toEqual({ sudo: true, show: false })
    expect(String(h.session.job.mock.calls[0][1])).toMatch(/set_block ports "Port 22\nPort 2222"/)
    expect(h.testPort).toHaveBeenCalledWith('p1', 2222)
    expect(h.flow.state.step).toBe('tested')

    await h.flow.finish()
    const finish = String(h.session.job.mock.calls[1][1])
    expect(h.session.job.mock.calls[1][0]).toBe('SSH: switch to port 2222')
    expect(finish).toMatch(/set_block ports "Port 2222"/)
    expect(finish).toMatch(/\nfw_close 22 \|\|/)
    expect(h.testPort).toHaveBeenCalledTimes(2)
    expect(h.saveServer).toHaveBeenCalledWith({ ...PROFILE, port: 2222 })
    expect(h.flow.state.step).toBe('done')
  })

  it('a failed add goes back to the form with the script message', async () => {
    const h = harness({ jobs: [{ status: 'error', output: 'Port 2222 is already used by another program\n' }] })
    h.flow.state.newPort = '2222'
    await h.flow.change()
    expect([h.flow.state.step, h.flow.state.error]).toEqual(['form', 'Port 2222 is already used by another program'])
    expect(h.testPort).not.toHaveBeenCalled()

    const empty = harness({ jobs: [{ status: 'error', output: '' }] })
    empty.flow.state.newPort = '2222'
    await empty.flow.change()
    expect(empty.flow.state.error).toBe('Adding the port failed')
  })

  it('a failed login test offers keeping both without switching the profile, or a revert', async () => {
    const h = harness({
      jobs: [ok, { status: 'success', output: 'Previous SSH configuration restored\n' }],
      tests: ['Connection timed out'],
    })
    h.flow.state.newPort = '2222'
    await h.flow.change()
    expect([h.flow.state.step, h.flow.state.testError]).toEqual(['failed', 'Connection timed out'])

    await h.flow.keepBoth()
    expect(h.saveServer).not.toHaveBeenCalled()
    expect(h.toast.ok).toHaveBeenCalledWith('sshd listens on 22 and 2222')
    expect(h.done).toHaveBeenCalledTimes(1)

    await h.flow.revert()
    expect(h.session.job.mock.calls[1][0]).toBe('SSH: revert port change')
    expect(String(h.session.job.mock.calls[1][1])).toMatch(/\nfw_close 2222 \|\|/)
    expect(h.toast.ok).toHaveBeenCalledWith('Port change reverted')
  })

  it('keeping both after a working test switches the profile; behind forwarding it never does', async () => {
    const h = harness({ jobs: [ok] })
    h.flow.state.newPort = '2222'
    await h.flow.change()
    await h.flow.keepBoth()
    expect(h.saveServer).toHaveBeenCalledWith({ ...PROFILE, port: 2222 })

    const nat = harness({ jobs: [ok, ok], profile: { ...PROFILE, port: 2200 } })
    nat.flow.state.newPort = '2222'
    await nat.flow.change()
    expect(String(nat.session.job.mock.calls[0][1])).toMatch(/set_block ports "Port 22\nPort 2222"/)
    await nat.flow.finish()
    expect(String(nat.session.job.mock.calls[1][1])).toMatch(/\nfw_close 22 \|\|/)
    expect(nat.flow.state.step).toBe('done')
    expect(nat.saveServer).not.toHaveBeenCalled()
  })

  it('a failed finish reads the ports again before keeping both is offered', async () => {
    const probe = readFixture(import.meta.url, 'probe-root.txt')
    const h = harness({
      jobs: [
        ok,
        { status: 'error', output: 'sshd is not listening on port 2222 after the reload, changes rolled back\n' },
      ],
      probe,
    })
    h.flow.state.newPort = '2222'
    await h.flow.change()
    await h.flow.finish()
    expect(h.flow.state.step).toBe('tested')
    // What sshd listens on is said as read again, not as assumed.
    expect(h.flow.state.error).toBe(
      'sshd is not listening on port 2222 after the reload, changes rolled back. sshd now listens on 22.',
    )
    expect(h.session.sudo).toHaveBeenCalledTimes(2)
    // The probe's server listens on 22 only: keeping "both" would name a port that is gone.
    expect(h.flow.state.ports).toEqual([22])
    expect(h.flow.state.canKeep).toBe(false)
    await h.flow.keepBoth()
    expect(h.toast.ok).not.toHaveBeenCalled()
  })

  it('a finish cut off with the link: sshd may listen on the new port alone, and the saved server may be switched', async () => {
    const h = harness({ jobs: [ok, { status: 'error', output: '' }], probe: new Error('sudo: a password is required') })
    h.flow.state.newPort = '2222'
    await h.flow.change()
    await h.flow.finish()
    expect(h.flow.state.canKeep).toBe(false)
    expect(h.flow.state.error).toBe(
      'The connection was lost while finishing: sshd may already listen only on port 2222.',
    )
    expect(h.flow.state.offerSwitch).toBe(true)
    expect(h.saveServer).not.toHaveBeenCalled()
    await h.flow.switchSaved()
    expect(h.saveServer).toHaveBeenCalledWith(expect.objectContaining({ port: 2222 }))
    expect(h.toast.ok).toHaveBeenCalledWith('The saved server now uses port 2222')

    const after = harness({ jobs: [ok, ok], tests: [null, 'Authentication failed'], probe: 'x' })
    after.flow.state.newPort = '2222'
    await after.flow.change()
    await after.flow.finish()
    expect(after.flow.state.step).toBe('tested')
    expect(after.flow.state.error).toBe(
      'Login on port 2222 failed after the switch (Authentication failed). Keep this tab open and fix it in the terminal; your current session still works.',
    )
    expect(after.saveServer).not.toHaveBeenCalled()
  })

  it('a step that throws (the ports cannot be read, a lost link) returns with the message and its buttons', async () => {
    const h = harness({ live: new Error('Not connected') })
    h.flow.state.newPort = '2222'
    await h.flow.change()
    expect([h.flow.state.step, h.flow.state.error]).toEqual(['form', 'Not connected'])
    expect(h.session.job).not.toHaveBeenCalled()

    const lost = harness({ jobs: [ok], tests: ['Connection refused'] })
    lost.session.job.mockImplementationOnce(async () => ok).mockRejectedValueOnce(new Error('Not connected'))
    lost.flow.state.newPort = '2222'
    await lost.flow.change()
    await lost.flow.revert()
    expect([lost.flow.state.step, lost.flow.state.error]).toEqual(['failed', 'Not connected'])
  })

  // The quick actions' probe saw port 22 alone; sshd has changed since.
  it.each([
    ['a port added since stays', [22, 2022], '', /set_block ports "Port 22\nPort 2022\nPort 2222"/],
    ['the new port is already there', [22, 2222], 'sshd already listens on port 2222', null],
    ['the profile port is gone: it is forwarded to the one left', [2022], '', /set_block ports "Port 2022\nPort 2222"/],
    ['sshd names no port: the probe copy stands', [], '', /set_block ports "Port 22\nPort 2222"/],
  ])('the ports are read again when the change starts: %s', async (_case, live, error, script) => {
    const h = harness({ jobs: [ok], live })
    h.flow.state.newPort = '2222'
    await h.flow.change()
    expect(h.flow.state.error).toBe(error)
    if (script) expect(String(h.session.job.mock.calls[0][1])).toMatch(script)
    else {
      // The form names the ports as read.
      expect([h.flow.state.step, h.flow.state.ports]).toEqual(['form', live])
      expect(h.session.job).not.toHaveBeenCalled()
    }
  })

  it('a mistyped port is said before sshd is asked', async () => {
    const h = harness()
    h.flow.state.newPort = '22x'
    await h.flow.change()
    expect(h.flow.state.error).toBe('Enter a port from 1 to 65535')
    expect(h.session.sudo).not.toHaveBeenCalled()
  })

  it('a second start while a step runs is ignored', async () => {
    const h = harness({ jobs: [ok] })
    h.flow.state.newPort = '2222'
    await Promise.all([h.flow.change(), h.flow.change()])
    expect(h.session.job).toHaveBeenCalledTimes(1)
  })

  it('a failed revert goes back to the choices', async () => {
    const h = harness({ jobs: [ok, { status: 'error', output: '' }], tests: ['Connection refused'] })
    h.flow.state.newPort = '2222'
    await h.flow.change()
    await h.flow.revert()
    expect([h.flow.state.step, h.flow.state.error]).toEqual(['failed', 'Revert failed'])
  })
})
