import { describe, expect, it } from 'vitest'
import { chooseKind, parseInstalled, sshPort } from './detect.js'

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
