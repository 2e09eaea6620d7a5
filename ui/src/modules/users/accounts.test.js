import { describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import {
  dateToDay,
  dayToDate,
  isExpired,
  isNoLoginShell,
  isValidAccountName,
  parseAccounts,
  parseLastLogin,
  parseWhoSessions,
  todayDay,
} from './accounts.js'

const fixture = (name) => readFixture(import.meta.url, name)

// A probe output of the given sections, for the cases the fixtures lack.
const probe = (parts) =>
  Object.entries(parts)
    .map(([name, text]) => `==${name}\n${text}`)
    .join('\n')

describe('the probe through sudo on this machine', () => {
  const data = parseAccounts(fixture('probe-root.txt'))
  const user = (name) => data.users.find((u) => u.name === `tolvanrik-t-${name}`)

  it('reads every password state and the shadow dates, never a hash', () => {
    expect(user('deploy')).toMatchObject({
      pw: 'P',
      expire: 22342,
      gecos: 'Deploy Bot',
      groups: ['sudo', 'tolvanrik-t-dev'],
    })
    expect(user('keyonly')).toMatchObject({ pw: 'X', expire: null, lastLogin: '' })
    expect(user('locked')).toMatchObject({ pw: 'L', expire: 1 })
    expect(user('nopw')).toMatchObject({ pw: 'NP', home: '/nonexistent', shell: '/usr/sbin/nologin' })
    expect(user('change')).toMatchObject({ pw: 'P', lastChange: 0, groups: ['tolvanrik-t-dev'] })
    expect(fixture('probe-root.txt')).not.toMatch(/\$[0-9a-z]+\$/)
  })

  it('tells system accounts and groups from ordinary ones', () => {
    const root = data.users.find((u) => u.name === 'root')
    const nobody = data.users.find((u) => u.name === 'nobody')
    expect([root.system, nobody.system, user('deploy').system]).toEqual([false, true, false])
    expect(data.users.find((u) => u.name === 'www-data').system).toBe(true)
    expect(data.groups.find((g) => g.name === 'nogroup').system).toBe(true)
    expect(data.groups.find((g) => g.name === 'tolvanrik-t-dev')).toMatchObject({
      gid: 1007,
      system: false,
      members: ['tolvanrik-t-deploy', 'tolvanrik-t-change'],
    })
    expect(user('deploy').group).toBe('tolvanrik-t-deploy')
  })

  it('reads the last login, the shells, the admin group and the tools', () => {
    expect(user('deploy').lastLogin).toBe('Wed Dec 16 10:54:50 +0000 2026')
    expect(data.shells.slice(0, 3)).toEqual(['/bin/sh', '/usr/bin/sh', '/bin/bash'])
    expect(data.shells.slice(-2)).toEqual(['/usr/sbin/nologin', '/bin/false'])
    expect(data.adminGroup).toBe('sudo')
    expect([...data.tools]).toEqual([
      'useradd',
      'usermod',
      'userdel',
      'groupadd',
      'groupdel',
      'gpasswd',
      'chpasswd',
      'chage',
      'passwd',
      'pkill',
    ])
    expect(data.uidMin).toBe(1000)
  })
})

it('as a plain user the states are unknown', () => {
  const data = parseAccounts(fixture('probe-user.txt'))
  expect(data.users.length).toBeGreaterThan(20)
  expect(data.users.every((u) => u.pw === '?' && u.expire === null && u.lastChange === null)).toBe(true)
})

describe('parsing cases', () => {
  it.each([
    ['!!', 'X'],
    ['*', 'X'],
    ['x', 'X'],
    ['!*', 'X'],
    ['!$6$salt$hash', 'L'],
    ['', 'NP'],
    ['$y$j9T$salt$hash', 'P'],
  ])('the shadow field %j gives the state %s on the server', async (hash, state) => {
    const { execFileSync } = await import('node:child_process')
    const { accountProbeScript } = await import('./accounts.js')
    const awk = /awk -F: ('[^']*')/.exec(String(accountProbeScript))[1].slice(1, -1)
    const out = execFileSync('awk', ['-F:', awk], { input: `u:${hash}:19000:0:99999:7:::\n` }).toString()
    expect(out).toBe(`u:${state}:19000:\n`)
  })

  it('falls back to 1000 without login.defs, and to the gid without its group', () => {
    const data = parseAccounts(
      probe({ passwd: 'a:x:1500:4242:,,,:/home/a:/bin/sh\nb:x:999:999::/:/bin/sh', group: 'g:x:999:' }),
    )
    expect(data.uidMin).toBe(1000)
    expect(data.groups[0].system).toBe(true)
    expect(data.users[0]).toMatchObject({ group: '4242', gecos: '', system: false, pw: '?' })
    expect(data.users[1].system).toBe(true)
    expect(parseAccounts(probe({ defs: 'UID_MIN 0' })).uidMin).toBe(1000)
    expect(parseAccounts(probe({ defs: 'UID_MIN  500' })).uidMin).toBe(500)
  })

  it.each([
    ['sudo:x:27:\nwheel:x:10:', 'sudo'],
    ['wheel:x:10:', 'wheel'],
    ['', 'sudo'],
  ])('admin group of %j is %s', (group, admin) => {
    expect(parseAccounts(probe({ group })).adminGroup).toBe(admin)
  })

  it('keeps shells once and drops empty member entries', () => {
    const data = parseAccounts(probe({ shells: '/bin/false\n/bin/sh\n/bin/sh', group: 'g:x:5:a,,b,' }))
    expect(data.shells).toEqual(['/bin/false', '/bin/sh', '/usr/sbin/nologin'])
    expect(data.groups[0].members).toEqual(['a', 'b'])
  })
})

describe('dates', () => {
  it.each([
    ['Mon Jan 15 10:23:45 +0000 2024', '2024-01-15T10:23:45.000Z'],
    ['Wed Dec 16 10:54:50 +0130 2026', '2026-12-16T09:24:50.000Z'],
    ['Tue Feb  6 01:02:03 -0500 2024', '2024-02-06T06:02:03.000Z'],
  ])('the lastlog date %j', (text, iso) => {
    expect(parseLastLogin(text).toISOString()).toBe(iso)
  })

  it.each(['', 'Mon Foo 15 10:23:45 +0000 2024', 'Mon Feb 31 10:23:45 +0000 2024x', '**Never logged in**'])(
    'no date in %j',
    (text) => expect(parseLastLogin(text)).toBeNull(),
  )

  it('day numbers count UTC days', () => {
    expect(dayToDate(19737)).toBe('2024-01-15')
    expect(dateToDay('2024-01-15')).toBe(19737)
    expect(dayToDate(0)).toBe('1970-01-01')
    expect(todayDay()).toBe(Math.floor(Date.now() / 86_400_000))
    expect(isExpired({ expire: todayDay() })).toBe(true)
    expect(isExpired({ expire: todayDay() + 1 })).toBe(false)
    expect(isExpired({ expire: null })).toBe(false)
  })
})

describe('who', () => {
  it('reads a real line of who -u', () => {
    expect(parseWhoSessions(fixture('who-u.txt'))).toEqual([
      { user: 'tolvanrik-t-deploy', tty: 'pts/4', since: 'Dec 16 10:55', idle: '.', pid: '25393', from: '127.0.0.1' },
    ])
  })

  it.each([
    [
      'ops      tty1         2024-01-15 10:23  00:41   812',
      { tty: 'tty1', since: '2024-01-15 10:23', idle: '00:41', pid: '812', from: '' },
    ],
    [
      'ops      pts/0        Jan  5 10:23 (10.0.0.1:S.0)',
      { since: 'Jan  5 10:23', idle: '', pid: '', from: '10.0.0.1:S.0' },
    ],
  ])('%j', (line, expected) => {
    expect(parseWhoSessions(line)[0]).toMatchObject({ user: 'ops', ...expected })
  })

  it('skips other lines', () => {
    expect(parseWhoSessions('who: cannot open\n\nops pts/0 yesterday')).toEqual([])
  })
})

// The names servers make pass; only what a command line would misread fails.
it.each([
  ['deploy', true],
  ['deploy$', true],
  ['_svc.a-b', true],
  ['a'.repeat(33), true],
  ['Bob', true],
  ['1deploy', true],
  ['john.doe@corp', true],
  [`o'neil`, true],
  ['Zoë', true],
  ['', false],
  ['-deploy', false],
  ['dev,sudo', false],
  ['a:b', false],
  ['dev team', false],
  ['tab\there', false],
  ['line\nfeed', false],
  ['bell\u0007', false],
  ['del\u007f', false],
  ['no\u00a0break', false],
  ['../etc', false],
])('account name %j valid: %s', (name, valid) => {
  expect(isValidAccountName(name)).toBe(valid)
})

it('no-login shells end with nologin or false', () => {
  expect(['/usr/sbin/nologin', '/bin/false', '/bin/bash'].map((shell) => isNoLoginShell({ shell }))).toEqual([
    true,
    true,
    false,
  ])
})
