import { spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import {
  cutsSsh,
  failedCount,
  followLogsCommand,
  parseServices,
  serviceActionCommand,
  serviceButtons,
  serviceLogsCommand,
  visibleServices,
} from './services.js'

// The unit files are this machine's own; the loaded units are written in the
// form systemctl prints them (no systemd runs here to list them).
const services = parseServices(readFixture(import.meta.url, 'services.txt'))
const byUnit = (unit) => services.find((service) => service.unit === unit)

describe('parsing the listing', () => {
  it('reads the loaded units, a failed one behind its bullet, with their unit file states', () => {
    expect(byUnit('ssh.service')).toEqual({
      unit: 'ssh.service',
      active: 'active',
      sub: 'running',
      description: 'OpenBSD Secure Shell server',
      enabled: 'enabled',
    })
    expect(byUnit('nginx.service')).toMatchObject({ active: 'failed', sub: 'failed', enabled: '' })
    expect(byUnit('getty@tty1.service')).toMatchObject({ sub: 'running', enabled: '' })
    expect(failedCount(services)).toBe(1)
  })

  it('adds unit files that are not loaded, except templates, as inactive and dead', () => {
    expect(byUnit('console-getty.service')).toEqual({
      unit: 'console-getty.service',
      active: 'inactive',
      sub: 'dead',
      description: '',
      enabled: 'disabled',
    })
    expect(serviceButtons(byUnit('console-getty.service'))).toEqual({ run: ['start'], boot: 'enable' })
    expect(byUnit('getty@.service')).toBeUndefined()
    expect(byUnit('e2scrub@.service')).toBeUndefined()
  })

  it('leaves out units that are only named by others and have no unit file', () => {
    expect(byUnit('apparmor.service')).toBeUndefined()
  })

  it('shows an alias as its unit, not as a second unit that is stopped', () => {
    expect(byUnit('sshd.service')).toBeUndefined()
    expect(services.filter((service) => service.enabled === 'alias')).toEqual([])
    expect(byUnit('ssh.service')).toMatchObject({ sub: 'running', enabled: 'enabled' })
  })

  // The real systemctl reads unit files offline under --root: a unit with
  // an alias, enabled the way Debian's ssh.service is, in a root of its own.
  it.skipIf(spawnSync('systemctl', ['--version']).status !== 0)(
    'leaves out the aliases that the real systemctl lists for a unit that is not loaded',
    () => {
      const root = mkdtempSync(join(tmpdir(), 'tolvanrik-units-'))
      try {
        mkdirSync(join(root, 'etc/systemd/system'), { recursive: true })
        writeFileSync(
          join(root, 'etc/systemd/system/demo.service'),
          '[Unit]\nDescription=Demo\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\nAlias=demo-alias.service\n',
        )
        const enable = spawnSync('systemctl', [`--root=${root}`, 'enable', 'demo.service'], { encoding: 'utf8' })
        expect(enable.status, enable.stderr).toBe(0)
        const files = spawnSync(
          'systemctl',
          [`--root=${root}`, 'list-unit-files', '--type=service', '--no-legend', '--no-pager'],
          { encoding: 'utf8' },
        )
        expect(files.stdout).toMatch(/^demo-alias\.service +alias/m)
        expect(parseServices(`==FILES\n${files.stdout}`)).toEqual([
          { unit: 'demo.service', active: 'inactive', sub: 'dead', description: '', enabled: 'enabled' },
        ])
      } finally {
        rmSync(root, { recursive: true, force: true })
      }
    },
  )

  it('sorts by unit name', () => {
    const names = services.map((service) => service.unit)
    expect(names).toEqual([...names].sort((a, b) => a.localeCompare(b)))
  })
})

describe('the rows shown', () => {
  const units = (list) => list.map((service) => service.unit)

  it.each([
    ['running', '', ['cron.service', 'dbus.service', 'getty@tty1.service', 'ssh.service', 'systemd-journald.service']],
    ['failed', '', ['nginx.service']],
    ['enabled', '', ['cron.service', 'ssh.service']],
    ['all', 'SECURE', ['ssh.service']],
    ['running', 'journal', ['systemd-journald.service']],
  ])('state %s, filter %j', (state, filter, expected) => {
    expect(units(visibleServices(services, { state, filter }))).toEqual(expected)
  })

  it.each([
    [
      { sub: 'running', enabled: 'enabled' },
      { run: ['restart', 'stop'], boot: 'disable' },
    ],
    [
      { sub: 'dead', enabled: 'masked' },
      { run: ['start'], boot: 'unmask' },
    ],
    [
      { sub: 'exited', enabled: 'static' },
      { run: ['start'], boot: null },
    ],
  ])('buttons of %j', (service, buttons) => {
    expect(serviceButtons(service)).toEqual(buttons)
  })
})

describe('actions', () => {
  it.each([
    ['stop', 'ssh.service', true],
    ['disable', 'sshd.service', true],
    ['restart', 'sshd.service', false],
    ['stop', 'ssh.socket', false],
    ['stop', 'cron.service', false],
  ])('%s %s asks first: %s', (action, unit, asks) => {
    expect(cutsSsh(action, unit)).toBe(asks)
  })

  it('quotes the unit and takes the action only from its list', () => {
    expect(String(serviceActionCommand('restart', "a'b.service"))).toBe("systemctl restart -- 'a'\\''b.service'")
    expect(() => serviceActionCommand('kill', 'a.service')).toThrow()
    expect(String(serviceLogsCommand('cron.service'))).toBe(
      "journalctl -u 'cron.service' -n 500 --no-pager -o short-iso",
    )
    expect(String(followLogsCommand('cron.service', false))).toBe("sudo journalctl -u 'cron.service' -f -n 100")
    expect(String(followLogsCommand('cron.service', true))).toBe("journalctl -u 'cron.service' -f -n 100")
  })
})
