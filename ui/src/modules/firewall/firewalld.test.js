import { describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import {
  loadFirewalld,
  openPortCommand,
  parseFirewalldState,
  parseServiceNames,
  parseZoneSettings,
  parseZones,
  removalCutsSsh,
  removeCommand,
} from './firewalld.js'

// The zone settings were printed by firewall-offline-cmd (the same printer as
// firewall-cmd) over a copy of the default configuration; the state and the
// active-zone line are in the form firewall-cmd prints them.
const fixture = (name) => readFixture(import.meta.url, name)

describe('parsing', () => {
  it('reads a zone with every kind of entry, ports not confused with forward-ports', () => {
    expect(parseZoneSettings(fixture('firewalld-public.txt'))).toEqual({
      services: ['dhcpv6-client', 'http', 'ssh'],
      ports: ['8080/tcp'],
      sources: ['192.168.10.0/24'],
      interfaces: ['eth0'],
      target: 'default',
      rich: [
        'rule family="ipv4" source address="10.0.0.0/8" port port="5432" protocol="tcp" accept',
        'rule family="ipv4" source address="203.0.113.7" drop',
      ],
    })
    expect(parseZoneSettings(fixture('firewalld-drop.txt'))).toMatchObject({ services: [], rich: [], target: 'DROP' })
  })

  it('reads the zones, the default and the active ones, and the service names', () => {
    expect(parseZones(fixture('firewalld-zones.txt'))).toEqual({
      zones: ['block', 'dmz', 'drop', 'external', 'home', 'internal', 'public', 'trusted', 'work'],
      defaultZone: 'public',
      active: 'public',
    })
    expect(parseServiceNames(fixture('firewalld-services.txt'))).toContain('http')
  })

  it.each([
    ['running\nenabled\n', { running: true, enabled: 'enabled' }],
    ['not running\ndisabled\n', { running: false, enabled: 'disabled' }],
    ['FirewallD is not running\n', { running: false, enabled: '' }],
  ])('state %j', (output, state) => {
    expect(parseFirewalldState(output)).toEqual(state)
  })
})

describe('loading the state', () => {
  const server = (outputs) => ({
    calls: [],
    exec(command) {
      this.calls.push(String(command))
      return { code: 0, stdout: outputs.state, stderr: '' }
    },
    sudo(command) {
      this.calls.push(String(command))
      return String(command).includes('--list-all') ? outputs.zone : outputs.zones
    },
  })

  it('reads the default zone until another is picked', async () => {
    const session = server({
      state: 'running\nenabled\n',
      zones: fixture('firewalld-zones.txt'),
      zone: fixture('firewalld-public.txt'),
    })
    const state = await loadFirewalld(session, '')
    expect(state).toMatchObject({ running: true, zone: 'public', defaultZone: 'public', ports: ['8080/tcp'] })
    expect(session.calls.at(-1)).toBe("firewall-cmd --zone='public' --list-all")
    await loadFirewalld(session, 'drop')
    expect(session.calls.at(-1)).toBe("firewall-cmd --zone='drop' --list-all")
  })

  it('reads nothing more while firewalld is stopped', async () => {
    const session = server({ state: 'not running\ndisabled\n' })
    expect(await loadFirewalld(session, '')).toMatchObject({ running: false, enabled: 'disabled', zones: [] })
    expect(session.calls.length).toBe(1)
  })
})

describe('changes', () => {
  it('quotes the zone and the value, and reloads after a permanent change', () => {
    expect(String(openPortCommand('public', '8000-8100', 'udp'))).toBe(
      "firewall-cmd --permanent --zone='public' --add-port='8000-8100/udp' && firewall-cmd --reload",
    )
    expect(String(removeCommand('pub lic', 'rich-rule', 'rule family="ipv4" drop'))).toBe(
      "firewall-cmd --permanent --zone='pub lic' --remove-rich-rule='rule family=\"ipv4\" drop' && firewall-cmd --reload",
    )
    expect(() => removeCommand('public', 'zone', 'x')).toThrow()
  })

  it.each([
    ['service', 'ssh', ['8080/tcp'], 22, true],
    ['service', 'ssh', ['22/tcp'], 22, false],
    ['service', 'ssh', ['22/udp'], 22, true],
    ['service', 'http', [], 22, false],
    ['port', '22/tcp', [], 22, false],
  ])('removing %s %s with ports %j asks about SSH: %s', (kind, value, ports, port, asks) => {
    expect(removalCutsSsh(kind, value, ports, port)).toBe(asks)
  })
})
