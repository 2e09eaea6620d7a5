import { sshEndpoint } from '../overview/sshPorts.js'
import { describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import {
  loadFirewalld,
  openPortCommand,
  parseFirewalldState,
  parseServiceNames,
  parseZoneSettings,
  parseZones,
  removeQuestion,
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
  it('quotes the zone and the value, and changes the permanent and then the running configuration, never reloading', () => {
    expect(String(openPortCommand('public', '8000-8100', 'udp'))).toBe(
      "firewall-cmd --permanent --zone='public' --add-port='8000-8100/udp' && firewall-cmd --zone='public' --add-port='8000-8100/udp'",
    )
    expect(String(removeCommand('pub lic', 'rich-rule', 'rule family="ipv4" drop'))).toBe(
      "firewall-cmd --permanent --zone='pub lic' --remove-rich-rule='rule family=\"ipv4\" drop' && firewall-cmd --zone='pub lic' --remove-rich-rule='rule family=\"ipv4\" drop'",
    )
    expect(() => removeCommand('public', 'zone', 'x')).toThrow()
  })

  it.each([
    // kind, value, the zone's services and ports, SSH port, the title asked
    ['service', 'ssh', ['ssh'], ['8080/tcp'], 22, 'Remove SSH?', 'Nothing else'],
    ['service', 'ssh', ['ssh'], ['22/tcp'], 22, 'Remove SSH?', 'Another entry'],
    ['service', 'ssh', ['ssh'], ['2222/tcp'], 2222, 'Remove service?', ''],
    ['port', '22/tcp', ['ssh'], ['22/tcp'], 22, 'Remove the SSH port?', 'Another entry'],
    ['port', '2000-3000/tcp', [], ['2000-3000/tcp'], 2222, 'Remove the SSH port?', 'Nothing else'],
    ['port', '2222/udp', [], ['2222/udp'], 2222, 'Remove port?', ''],
    ['service', 'http', ['http'], [], 22, 'Remove service?', ''],
  ])(
    'removing %s %s (services %j, ports %j, SSH on %i) asks %j',
    (kind, value, services, ports, port, title, still) => {
      const question = removeQuestion(kind, value, { services, ports }, sshEndpoint(port, [port]))
      expect(question.title).toBe(title)
      if (still) expect(question.message).toMatch(new RegExp(`^This is the rule for the SSH port in use: .* ${still}`))
      else expect(question.message).toBe(value)
    },
  )
})
