import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import { DETECT_COMMAND, chooseKind, parseInstalled, sshPort } from './detect.js'
import { UFW_STATE_COMMAND, parseUfwState } from './ufw.js'

describe('which firewall', () => {
  it.each([
    ['ufw\niptables\n', ['ufw', 'iptables'], 'ufw'],
    ['firewall-cmd\niptables\n', ['firewalld', 'iptables'], 'firewalld'],
    ['iptables\n', ['iptables'], 'iptables'],
    ['', [], null],
  ])('%j', (output, installed, chosen) => {
    expect(parseInstalled(output)).toEqual(installed)
    expect(chooseKind(null, installed)).toBe(chosen)
  })

  it('keeps the pick while it is installed', () => {
    expect(chooseKind('iptables', ['ufw', 'iptables'])).toBe('iptables')
    expect(chooseKind('firewalld', ['ufw', 'iptables'])).toBe('ufw')
  })

  it('takes the SSH port from the profile', () => {
    expect(sshPort({ port: 2222 })).toBe(2222)
    expect(sshPort({})).toBe(22)
  })
})

describe.skipIf(realCoreUnavailable())('through the real core and the test server', () => {
  let core
  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
  })
  afterAll(async () => core?.stop(), 30000)

  // This machine has ufw (with iptables) installed and never enabled.
  it('finds ufw and iptables as the login user, and reads ufw inactive through sudo', async () => {
    const installed = parseInstalled(await core.session.run(DETECT_COMMAND))
    expect(installed).toEqual(expect.arrayContaining(['ufw', 'iptables']))
    expect(chooseKind(null, installed)).toBe('ufw')
    expect(parseUfwState(await core.session.sudo(UFW_STATE_COMMAND)).active).toBe(false)
  })
})
