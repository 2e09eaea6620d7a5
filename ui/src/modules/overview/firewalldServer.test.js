// The SSH port change and the Firewall page's firewalld commands against a
// real firewalld, in a booted systemd container of this test's own (its
// firewall acts in the container's network namespace only). A rule that
// exists only in firewalld's running configuration, someone's quick fix,
// must outlive every change: nothing reloads firewalld.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { SystemdServer, systemdUnavailable } from '../../../../e2e/systemd.js'
import { portChangeScript, restoreSshScript } from './sshdScripts.js'
import { withAccessLock } from './accessLock.js'
import { openPortCommand, removeCommand } from '../firewall/firewalld.js'

const unavailable = systemdUnavailable()

describe.skipIf(unavailable)('firewalld for real', () => {
  let server
  beforeAll(async () => {
    server = await SystemdServer.start()
  }, 900000)
  afterAll(async () => server?.stop(), 120000)

  const inside = (command, timeout = 300000) => server.run(String(command), { timeout })
  const ports = async (configuration) => {
    const result = await inside(`firewall-cmd ${configuration === 'permanent' ? '--permanent ' : ''}--list-ports`)
    return result.stdout.trim().split(/\s+/).filter(Boolean).sort()
  }

  it('a port change and its revert: the new port in both configurations and out again, the runtime-only rule kept', async () => {
    expect((await inside('firewall-cmd --state')).stdout.trim()).toBe('running')
    await inside('firewall-cmd -q --add-port=2200/tcp')

    const add = await inside(portChangeScript([22, 2222], [2222], []))
    expect(add.code, add.stderr).toBe(0)
    expect(add.stdout).toContain('Opened port 2222 in firewalld\nsshd now listens on: 22, 2222\n')
    // Debian's own sshd jail watches port "ssh" whatever sshd listens on.
    expect(add.stdout).toContain("fail2ban's sshd jail still watches the port its own settings name")
    expect(await ports('runtime')).toEqual(['2200/tcp', '2222/tcp'])
    expect(await ports('permanent')).toEqual(['2222/tcp'])

    const back = await inside(restoreSshScript([2222]))
    expect(back.code, back.stderr).toBe(0)
    expect(back.stdout).toContain('Closed port 2222 in firewalld')
    expect(await ports('runtime')).toEqual(['2200/tcp'])
    expect(await ports('permanent')).toEqual([])
    expect((await inside('ss -ltn')).stdout).not.toMatch(/:2222\s/)
  }, 600000)

  it("the Firewall page's changes reach both configurations without a reload", async () => {
    const open = await inside(withAccessLock(openPortCommand('public', '8080', 'tcp')))
    expect(open.code, open.stderr).toBe(0)
    expect(await ports('runtime')).toEqual(['2200/tcp', '8080/tcp'])
    expect(await ports('permanent')).toEqual(['8080/tcp'])
    const remove = await inside(withAccessLock(removeCommand('public', 'port', '8080/tcp')))
    expect(remove.code, remove.stderr).toBe(0)
    expect(await ports('runtime')).toEqual(['2200/tcp'])
    expect(await ports('permanent')).toEqual([])
  }, 600000)
})

if (unavailable) it.skip(`firewalld for real: ${unavailable}`, () => {})
