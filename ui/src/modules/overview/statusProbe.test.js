import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import { parseStatus, parseUpdateCounts, splitSections, statusProbe, updatesProbe } from './statusProbe.js'

const fixture = (name) => readFixture(import.meta.url, name)

const SECTIONS = 'sshT sshcfg sshsock sshchange tz ntp swap swappiness reboot sched auto fw selinux f2b tools'.split(
  ' ',
)

// A probe output from its sections, each a list of lines.
const probe = (parts) =>
  Object.entries(parts)
    .map(([name, lines]) => [`==${name}`, ...lines].join('\n'))
    .join('\n') + '\n'

describe('the script', () => {
  it('reads in English, ends with "true" and opens its sections in order; the pending updates come apart', () => {
    expect(statusProbe.startsWith('\nexport LC_ALL=C\n# sshd -T needs its privilege separation dir')).toBe(true)
    expect(statusProbe.endsWith('\ntrue\n')).toBe(true)
    const opened = (script) => [...script.matchAll(/echo ==(\w+)/g)].map((m) => m[1])
    expect(opened(statusProbe)).toEqual(SECTIONS)
    expect(opened(updatesProbe)).toEqual(['updates'])
    expect(parseUpdateCounts('==updates\n4\n2\n1797416493\n')).toEqual({
      updates: 4,
      securityUpdates: 2,
      updatesCheckedAt: 1797416493000,
    })
  })
})

describe('splitting into sections', () => {
  it('drops what comes before the first marker and blank lines, trims, and restarts a repeated name', () => {
    const map = splitSections('motd\n==a\n  one  \n\n==b\ntwo\n== c\n==a\nthree\n')
    expect(map.get('a')).toEqual(['three'])
    expect(map.get('b')).toEqual(['two', '== c'])
    expect(map.has('motd')).toBe(false)
  })
})

describe('parsing real output of Debian 12', () => {
  it('as root: the daemon settings, the zone, no swap, the apt counts, no fail2ban', () => {
    const status = parseStatus(fixture('probe-root.txt'))
    expect(status).toMatchObject({
      sshPorts: [22],
      rootLogin: 'without-password',
      passwordAuth: 'yes',
      sshSocket: false,
      timezone: 'Etc/UTC',
      ntp: '',
      ntpSynced: null,
      swap: [],
      swappiness: 60,
      rebootRequired: false,
      rebootPkgs: [],
      scheduled: null,
      updates: 127,
      securityUpdates: 94,
      updatesCheckedAt: 1797416493000,
      autoUpdates: 'missing',
      firewall: '',
      selinux: '',
      fail2ban: 'missing',
      banned: null,
    })
    expect([...status.tools]).toEqual(['timedatectl', 'hostnamectl', 'fallocate', 'mkswap', 'swapon', 'journalctl'])
  })

  it('as a plain user: sshd -T gives nothing and the port falls back to 22', () => {
    const status = parseStatus(fixture('probe-user.txt'))
    expect([status.sshPorts, status.rootLogin, status.passwordAuth]).toEqual([[22], '', ''])
    expect(status.updates).toBe(127)
  })
})

describe('parsing, field by field', () => {
  it.each([
    [
      'the configuration files when sshd -T fails',
      { sshT: [], sshcfg: ['Port 2222', 'PermitRootLogin No'] },
      [2222],
      'no',
    ],
    ['no port anywhere', { sshT: [], sshcfg: ['PasswordAuthentication no'] }, [22], ''],
    ['duplicates kept once, in order', { sshT: ['port 22', 'port 2222', 'port 22'] }, [22, 2222], ''],
    [
      'every form sshd reads',
      { sshcfg: ['Port=2222', ' port = 2201', 'Port\t2200', 'Port "2202"'] },
      [2222, 2201, 2200, 2202],
      '',
    ],
    ['ports outside 1 to 65535 dropped', { sshcfg: ['Port 70000', 'Port 2200'] }, [2200], ''],
    ['zero and words dropped', { sshT: ['port 0', 'port abc', 'port 8022'] }, [8022], ''],
    ['sshT wins over the files', { sshT: ['port 2200', 'permitrootlogin yes'], sshcfg: ['Port 22'] }, [2200], 'yes'],
  ])('ssh ports: %s', (_, parts, ports, rootLogin) => {
    const status = parseStatus(probe(parts))
    expect(status.sshPorts).toEqual(ports)
    expect(status.rootLogin).toBe(rootLogin)
  })

  it('lower-cases the login policy and reads it from the files only when sshT had no port', () => {
    const status = parseStatus(probe({ sshT: ['permitrootlogin yes'], sshcfg: ['PasswordAuthentication NO'] }))
    expect([status.rootLogin, status.passwordAuth]).toEqual(['', 'no'])
  })

  it.each([
    [['yes', 'no'], 'yes', false],
    [['no'], 'no', null],
    [['maybe', 'yes'], '', true],
    [[], '', null],
  ])('ntp %j', (lines, ntp, synced) => {
    expect(parseStatus(probe({ ntp: lines }))).toMatchObject({ ntp, ntpSynced: synced })
  })

  it('reads swap areas, with numbers that are not numbers as 0 and a missing type as empty', () => {
    const status = parseStatus(
      probe({ swap: ['/swapfile 2147483648 1048576 file', '/dev/sda2 x 0 partition', '/dev/zram0 100 5'] }),
    )
    expect(status.swap).toEqual([
      { name: '/swapfile', size: 2147483648, used: 1048576, type: 'file' },
      { name: '/dev/sda2', size: 0, used: 0, type: 'partition' },
      { name: '/dev/zram0', size: 100, used: 5, type: '' },
    ])
  })

  it('a reboot with the packages that asked for it; a scheduled shutdown in milliseconds', () => {
    const status = parseStatus(
      probe({
        reboot: ['yes', 'linux-image-amd64', 'libc6'],
        sched: ['USEC=1700000000000000', 'WARN_WALL=1', 'MODE=poweroff'],
      }),
    )
    expect(status.rebootRequired).toBe(true)
    expect(status.rebootPkgs).toEqual(['linux-image-amd64', 'libc6'])
    expect(status.scheduled).toEqual({ mode: 'poweroff', at: 1700000000000 })
    expect(parseStatus(probe({ sched: ['USEC=1700000000123456'] })).scheduled).toEqual({
      mode: 'reboot',
      at: 1700000000123,
    })
    expect(parseStatus(probe({ sched: ['USEC=', 'MODE=reboot'] })).scheduled).toBe(null)
  })

  it.each([
    [['3'], 3, null, null],
    [['3', '1'], 3, 1, null],
    [['3', '1', ''], 3, 1, null],
    [[], null, null, null],
  ])('updates %j', (lines, updates, security, checked) => {
    expect(parseStatus(probe({ updates: lines }))).toMatchObject({
      updates,
      securityUpdates: security,
      updatesCheckedAt: checked,
    })
  })

  it.each([
    ['dnf without dnf-automatic', ['install=', 'timer=', 'apply=', 'missing'], 'missing'],
    ['unattended-upgrades without the setting', ['apt='], 'off'],
    ['unattended-upgrades switched on', ['apt=1'], 'on'],
    ['unattended-upgrades switched off', ['apt=0'], 'off'],
    ['dnf-automatic-install.timer', ['install=enabled', 'timer=disabled', 'apply='], 'on'],
    ['dnf-automatic.timer applying', ['install=disabled', 'timer=enabled', 'apply=True'], 'on'],
    ['dnf-automatic.timer only downloading', ['install=disabled', 'timer=enabled', 'apply=no'], 'off'],
    ['neither apt nor dnf', ['unsupported'], 'unsupported'],
  ])('automatic updates: %s', (_, lines, state) => {
    expect(parseStatus(probe({ auto: lines })).autoUpdates).toBe(state)
  })

  it('a system that is neither apt nor dnf has no update counts', () => {
    const status = parseStatus(probe({ updates: [], auto: ['unsupported'] }))
    expect([status.updates, status.securityUpdates, status.updatesCheckedAt]).toEqual([null, null, null])
  })

  it.each([
    [['on', '3'], 'on', 3],
    [['on'], 'on', null],
    [['off'], 'off', null],
    [[], 'missing', null],
  ])('fail2ban %j', (lines, state, banned) => {
    expect(parseStatus(probe({ f2b: lines }))).toMatchObject({ fail2ban: state, banned })
  })

  it('reads nothing as the empty values and never fails', () => {
    for (const output of ['', 'garbage\n', '==swap\n\n==tools\n']) {
      const status = parseStatus(output)
      expect(status).toMatchObject({ sshPorts: [22], timezone: '', swappiness: null, fail2ban: 'missing' })
      expect(status.tools.size).toBe(0)
    }
  })
})

describe.skipIf(realCoreUnavailable())('through the real core and the test server', () => {
  let core
  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
  })
  afterAll(async () => core?.stop(), 30000)

  // The probe simulates an apt upgrade, which takes long on a busy machine.
  it('as root through sudo, and as the login user', async () => {
    const asRoot = {
      ...parseStatus(await core.session.sudo(statusProbe)),
      ...parseUpdateCounts(await core.session.sudo(updatesProbe)),
    }
    const asUser = {
      ...parseStatus(await core.session.run(statusProbe)),
      ...parseUpdateCounts(await core.session.run(updatesProbe)),
    }
    const swappiness = Number((await core.session.run('cat /proc/sys/vm/swappiness')).trim())
    for (const status of [asRoot, asUser]) {
      expect(status.swappiness).toBe(swappiness)
      expect(status.tools.has('swapon')).toBe(true)
      expect(status.autoUpdates).toMatch(/^(on|off|missing)$/)
      expect(status.updates).toBeTypeOf('number')
    }
    // Only root reads the daemon's effective settings.
    expect(asRoot.rootLogin).not.toBe('')
    expect(asUser.sshPorts.length).toBeGreaterThan(0)
  }, 600000)
})

describe('a cut-off SSH change and time sync as reported', () => {
  it.each([
    [[], '', []],
    [['running'], 'running', []],
    [['unfinished', '2222 2223'], 'unfinished', [2222, 2223]],
    [['unfinished', ''], 'unfinished', []],
    [['something else'], '', []],
  ])('sshchange %j reads %j with the opened ports %j', (lines, change, opened) => {
    const status = parseStatus(probe({ sshT: ['port 22'], sshchange: lines }))
    expect([status.sshChange, status.sshChangeOpened]).toEqual([change, opened])
  })

  it('CanNTP=no says the switch cannot work; its absence does not', () => {
    expect(parseStatus(probe({ ntp: ['no', 'no', 'no'] })).canNtp).toBe(false)
    expect(parseStatus(probe({ ntp: ['yes', 'yes', 'yes'] })).canNtp).toBe(true)
    expect(parseStatus(probe({ ntp: ['yes', 'yes'] })).canNtp).toBe(true)
  })
})
