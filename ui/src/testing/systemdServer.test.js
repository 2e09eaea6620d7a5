// The pages' systemd-only paths against a booted systemd server, through the
// real core: what the Services page lists and does, what the Overview reads
// and sets through systemd's tools, cron's and fail2ban's state, and a
// reboot with the reconnect after it. One container for the whole file;
// the reboot comes last.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { parseStatus, statusProbe } from '../modules/overview/statusProbe.js'
import { hostnameScript, timezoneScript } from '../modules/overview/systemSettings.js'
import { bootIdCmd, powerScript } from '../modules/overview/power.js'
import { loadJailCmd, splitJailLoad } from '../modules/overview/fail2ban.js'
import { parseProbe, probeCommand } from '../modules/cron/cronCommands.js'
import {
  SERVICE_LIST_COMMAND,
  parseServices,
  serviceActionCommand,
  serviceLogsCommand,
  serviceStatusCommand,
} from '../modules/processes/services.js'
import { systemdCoreUnavailable, startSystemdCore } from './systemdServer.js'

const unavailable = systemdCoreUnavailable()

describe.skipIf(unavailable)('a booted systemd server', () => {
  let core
  // Making the cached root the first time takes minutes; a boot, seconds.
  beforeAll(async () => {
    core = await startSystemdCore()
  }, 900000)
  afterAll(async () => core?.stop(), 120000)

  const inside = async (command) => (await core.server.run(command)).stdout.trim()
  const services = async () => parseServices(await core.session.run(SERVICE_LIST_COMMAND))
  const service = async (unit) => (await services()).find((entry) => entry.unit === unit)

  it('is seen as a Debian 12 with systemd, under its own host name', async () => {
    const { sys } = core.session
    expect(sys).toMatchObject({ systemd: true, osId: 'debian', versionId: '12', pkg: 'apt' })
    expect(sys.hostname).toBe(core.server.machine)
  })

  it('lists its services with their states and unit files', async () => {
    const listed = await services()
    for (const unit of ['ssh.service', 'cron.service', 'firewalld.service', 'fail2ban.service']) {
      expect(listed.find((entry) => entry.unit === unit)).toMatchObject({
        active: 'active',
        sub: 'running',
        enabled: 'enabled',
      })
    }
    // A static unit that has not run is listed from its unit file alone.
    expect(listed.find((entry) => entry.unit === 'systemd-hostnamed.service')).toBeTruthy()
    // Units only named by others (no unit file in this root) are not offered.
    const missing = (await inside('systemctl list-units --type=service --all --no-legend --plain'))
      .split('\n')
      .map((line) => line.trim().split(/\s+/))
      .filter(([, load, active]) => load === 'not-found' && active === 'inactive')
      .map(([unit]) => unit)
    expect(missing.length).toBeGreaterThan(0)
    expect(listed.filter((entry) => missing.includes(entry.unit))).toEqual([])
  })

  it("lists Debian's alias sshd.service as its unit, not as a second unit that is stopped", async () => {
    expect(await inside('systemctl list-unit-files --no-legend sshd.service')).toMatch(/^sshd\.service\s+alias/)
    const listed = await services()
    expect(listed.filter((entry) => /^sshd?\.service$/.test(entry.unit)).map((entry) => entry.unit)).toEqual([
      'ssh.service',
    ])
    expect(listed.filter((entry) => entry.enabled === 'alias')).toEqual([])
  })

  it('stops, starts, restarts, disables and enables a service, and shows its log', async () => {
    const { session } = core
    await session.sudo(serviceActionCommand('stop', 'cron.service'))
    expect(await inside('systemctl is-active cron.service || true')).toBe('inactive')
    expect(await service('cron.service')).toMatchObject({ active: 'inactive', sub: 'dead' })

    await session.sudo(serviceActionCommand('start', 'cron.service'))
    expect(await service('cron.service')).toMatchObject({ active: 'active', sub: 'running' })
    const before = await inside('systemctl show -p MainPID --value cron.service')
    await session.sudo(serviceActionCommand('restart', 'cron.service'))
    const after = await inside('systemctl show -p MainPID --value cron.service')
    expect(after).not.toBe(before)
    expect(after).not.toBe('0')

    await session.sudo(serviceActionCommand('disable', 'cron.service'))
    expect(await service('cron.service')).toMatchObject({ enabled: 'disabled', sub: 'running' })
    await session.sudo(serviceActionCommand('enable', 'cron.service'))
    expect(await service('cron.service')).toMatchObject({ enabled: 'enabled' })

    const log = await session.sudo(serviceLogsCommand('cron.service'))
    expect(log).toMatch(/Stopped cron\.service|Stopping cron\.service/)
    expect(log).toMatch(/Started cron\.service/)
    const status = await session.sudo(serviceStatusCommand('cron.service'))
    expect(status).toMatch(/Active: active \(running\)/)
  })

  it('refuses to act on a unit that is not there, saying so', async () => {
    const out = await core.session.exec(serviceActionCommand('start', 'tolvanrik-nothing.service'), { sudo: true })
    expect(out.code).not.toBe(0)
    expect(out.stderr).toMatch(/tolvanrik-nothing\.service not found/)
  })

  it('reads the time zone, time sync, firewall and fail2ban state for the Overview', async () => {
    const status = parseStatus(await core.session.sudo(statusProbe))
    expect(status).toMatchObject({ timezone: 'Etc/UTC', ntp: 'no', firewall: 'firewalld', fail2ban: 'on' })
    expect(status.sshPorts).toEqual([22])
    for (const tool of ['timedatectl', 'hostnamectl', 'journalctl']) expect(status.tools.has(tool)).toBe(true)
  })

  it('sets the time zone and the host name through timedatectl and hostnamectl', async () => {
    const { session } = core
    // No time service here (CanNTP=no): time sync is left as it is.
    await session.sudo(timezoneScript('Europe/Berlin', null, 'apt'))
    expect(await inside('timedatectl show -p Timezone --value')).toBe('Europe/Berlin')
    expect(await inside('readlink /etc/localtime')).toMatch(/Europe\/Berlin$/)

    const name = `${core.server.machine}-renamed`
    expect((await session.sudo(hostnameScript(name, true))).trim()).toBe(name)
    expect(await inside('hostnamectl --static')).toBe(name)
    expect(await inside('cat /etc/hostname')).toBe(name)
    expect(await inside('grep "^127.0.1.1" /etc/hosts')).toBe(`127.0.1.1\t${name}`)
  })

  it("tells cron's service state as systemd has it", async () => {
    const { session } = core
    const probe = async () => parseProbe(await session.run(probeCommand(session.serviceStatusSnippet('cron'))), 'cron')
    expect((await probe()).service).toEqual({ service: 'cron', active: 'active', enabled: 'enabled' })
    await core.server.run('systemctl stop cron.service')
    try {
      expect((await probe()).service).toMatchObject({ active: 'inactive', enabled: 'enabled' })
    } finally {
      await core.server.run('systemctl start cron.service')
    }
  })

  it("reads fail2ban's sshd jail", async () => {
    const { status } = splitJailLoad(await core.session.sudo(loadJailCmd))
    expect(status).toEqual({ failed: 0, totalFailed: 0, banned: 0, totalBanned: 0, ips: [] })
    await core.server.run('fail2ban-client set sshd banip 192.0.2.7')
    try {
      const banned = splitJailLoad(await core.session.sudo(loadJailCmd)).status
      expect(banned).toMatchObject({ banned: 1, ips: ['192.0.2.7'] })
    } finally {
      await core.server.run('fail2ban-client set sshd unbanip 192.0.2.7')
    }
  })

  it('reboots for real and is reached again after the reboot, its changes kept', async () => {
    const { session } = core
    const bootId = (await session.run(bootIdCmd)).trim()
    const boots = core.server.boots
    expect((await session.sudo(powerScript('reboot', 0))).trim()).toBe('scheduled')
    await expect.poll(() => core.server.boots, { timeout: 120000, interval: 250 }).toBe(boots + 1)
    await core.reconnect()
    expect((await session.run(bootIdCmd)).trim()).not.toBe(bootId)
    expect(session.sys.hostname).toBe(`${core.server.machine}-renamed`)
    expect(await service('cron.service')).toMatchObject({ sub: 'running', enabled: 'enabled' })
    expect(await service('ssh.service')).toMatchObject({ sub: 'running' })
  }, 300000)
})

if (unavailable) it.skip(`a booted systemd server: ${unavailable}`, () => {})
