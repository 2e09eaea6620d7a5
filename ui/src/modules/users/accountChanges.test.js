import { describe, expect, it } from 'vitest'
import { todayDay } from './accounts.js'
import {
  avatar,
  deleteGroupRefusal,
  deleteUserCommand,
  createGroupCommand,
  endSessionCommand,
  groupRefusal,
  lockAndDeleteEntries,
  memberChips,
  missingTools,
  setMembersCommand,
  shellAsUserCommand,
  statusBadge,
  unlockCommand,
  visibleGroups,
  visibleUsers,
} from './accountChanges.js'

const account = (name, uid, extra = {}) => ({
  name,
  uid,
  gid: uid,
  gecos: '',
  home: `/home/${name}`,
  shell: '/bin/bash',
  group: name,
  groups: [],
  pw: 'P',
  lastChange: 19000,
  expire: null,
  system: uid !== 0 && uid < 1000,
  ...extra,
})

describe('the lists', () => {
  const users = [
    account('www-data', 33),
    account('zed', 1003, { gecos: 'Zed Shaw' }),
    account('root', 0),
    account('amy', 1001, { groups: ['developers'] }),
  ]

  it('shows ordinary accounts by uid, system ones after them when asked', () => {
    expect(visibleUsers(users).map((u) => u.name)).toEqual(['root', 'amy', 'zed'])
    expect(visibleUsers(users, { showSystem: true }).map((u) => u.name)).toEqual(['root', 'amy', 'zed', 'www-data'])
  })

  it('filters by a supplementary group and by the full name in any case', () => {
    expect(visibleUsers(users, { filter: 'DEVEL' }).map((u) => u.name)).toEqual(['amy'])
    expect(visibleUsers(users, { filter: ' shaw ' }).map((u) => u.name)).toEqual(['zed'])
    expect(visibleUsers(users, { filter: '1001' }).map((u) => u.name)).toEqual(['amy'])
  })

  it('filters groups by name or member', () => {
    const groups = [
      { name: 'dev', gid: 1010, members: ['amy'], system: false },
      { name: 'adm', gid: 4, members: ['zed'], system: true },
      { name: 'ops', gid: 1005, members: [], system: false },
    ]
    expect(visibleGroups(groups).map((g) => g.name)).toEqual(['ops', 'dev'])
    expect(visibleGroups(groups, { filter: 'zed', showSystem: true }).map((g) => g.name)).toEqual(['adm'])
  })
})

describe('badges and menu', () => {
  const today = todayDay()
  it.each([
    [{ pw: '?' }, null],
    [{ expire: today }, 'expired'],
    [{ pw: 'L' }, 'locked'],
    [{ pw: 'NP' }, 'No password'],
    [{ pw: 'X' }, 'key only'],
    [{ pw: 'X', keys: true }, 'key only'],
    [{ pw: 'X', keys: false }, 'no login'],
    [{ pw: 'X', keys: false, expire: today }, 'expired'],
    [{ lastChange: 0 }, 'must change pw'],
    [{ expire: today + 3 }, null],
  ])('%j shows %s', (extra, text) => {
    expect(statusBadge(account('a', 1000, extra))?.text ?? null).toBe(text)
  })

  it('never offers to lock or delete the connected account or root', () => {
    const labels = (a, you) => lockAndDeleteEntries(a, you).map((e) => [e.label, e.disabled])
    expect(labels(account('me', 1000), true)).toEqual([
      ["Lock account (it's you)", true],
      ["Delete (it's you)", true],
    ])
    expect(labels(account('root', 0), false)).toEqual([
      ['Lock account…', true],
      ['Delete (root)', true],
    ])
    expect(labels(account('old', 1001, { expire: todayDay() }), false)).toEqual([
      ['Unlock account', false],
      ['Delete…', false],
    ])
  })

  it('offers no lock for an account nobody can log in to, and one for a key-only account', () => {
    const entries = (extra) => lockAndDeleteEntries(account('svc', 1001, extra), false).map((e) => e?.label ?? null)
    expect(entries({ pw: 'X', keys: false })).toEqual([null, 'Delete…'])
    expect(entries({ pw: 'X', keys: true })).toEqual(['Lock account…', 'Delete…'])
    expect(entries({ pw: 'L', keys: null })).toEqual(['Unlock account', 'Delete…'])
  })

  it('picks the avatar letter and colour', () => {
    expect(avatar(account('ab', 1000, { gecos: 'zoe' }))).toEqual({ letter: 'Z', colour: '#7a6ff0' })
  })

  it('names the tools that are missing', () => {
    expect(missingTools({ tools: new Set(['useradd', 'userdel']) })).toEqual(['usermod', 'chpasswd'])
  })
})

describe('commands', () => {
  it('unlocking clears a passed expiry but keeps one still ahead', () => {
    expect(String(unlockCommand(account('a', 1000, { expire: 1 })))).toBe(
      "usermod -e '' -- 'a' && { usermod -U -- 'a' 2>/dev/null || true; }",
    )
    expect(String(unlockCommand(account('a', 1000, { pw: 'L', expire: todayDay() + 30 })))).toBe(
      "{ usermod -U -- 'a' 2>/dev/null || true; }",
    )
  })

  it('deletes a user with or without home and processes', () => {
    expect(String(deleteUserCommand('a', { home: true, kill: true }))).toBe(
      "pkill -KILL -u 'a' 2>/dev/null; sleep 0.5; userdel -r -- 'a'",
    )
    expect(String(deleteUserCommand('a', { home: false, kill: false }))).toBe("userdel -- 'a'")
  })

  it('creates groups, and refuses bad names and gids', () => {
    expect(String(createGroupCommand('dev', { system: true, gid: ' 1200 ' }))).toBe("groupadd -r -g 1200 -- 'dev'")
    expect(groupRefusal('Dev Team', '')).toBe('Invalid group name')
    expect(groupRefusal('dev', '12a')).toBe('GID must be a number')
    expect(groupRefusal(' dev ', '')).toBeNull()
  })

  it('refuses to delete a primary group, naming its accounts', () => {
    const users = [account('deploy', 1001), account('web', 1002, { gid: 1001 })]
    expect(deleteGroupRefusal({ name: 'deploy', gid: 1001 }, users)).toBe(
      '"deploy" is the primary group of deploy, web. Change their primary group first.',
    )
    expect(deleteGroupRefusal({ name: 'x', gid: 5 }, users)).toBeNull()
  })

  it('sets members with gpasswd, or by additions and removals without it', () => {
    expect(String(setMembersCommand('dev', ['bob', 'alice'], ['bob']))).toBe("gpasswd -M 'bob,alice' -- 'dev'")
    expect(String(setMembersCommand('dev', [], ['bob']))).toBe("gpasswd -M '' -- 'dev'")
    expect(String(setMembersCommand('dev', ['alice'], ['bob'], { gpasswd: false }))).toBe(
      "set -e\nusermod -a -G 'dev' -- 'alice'\ndeluser -- 'bob' 'dev'",
    )
  })

  it('ends a session by pid or by terminal, and refuses a pid that is not a number', () => {
    expect(String(endSessionCommand({ pid: '812', tty: 'pts/0' }))).toMatch(
      /^kill -HUP 812 \|\| exit 1; sleep 0.3; kill -KILL 812/,
    )
    expect(String(endSessionCommand({ pid: '', tty: 'pts/0' }))).toMatch(/^pkill -KILL -t 'pts\/0'/)
    expect(() => endSessionCommand({ pid: '1; reboot', tty: 'x' })).toThrow()
  })

  it('opens a shell as a no-login user with bash, through sudo unless root', () => {
    expect(String(shellAsUserCommand({ name: 'www-data', shell: '/usr/sbin/nologin' }, false))).toBe(
      "sudo su -s /bin/bash - -- 'www-data'",
    )
    expect(String(shellAsUserCommand({ name: 'amy', shell: '/bin/bash' }, true))).toBe("su - -- 'amy'")
  })

  it('orders member chips: members, ordinary, system', () => {
    const users = [
      account('zed', 1003),
      account('daemon', 1, { system: true }),
      account('amy', 1001),
      account('bob', 1002),
    ]
    expect(memberChips(users, ['zed']).map((c) => c.name)).toEqual(['zed', 'amy', 'bob', 'daemon'])
    expect(memberChips(users, [], 'B').map((c) => c.name)).toEqual(['bob'])
  })
})
