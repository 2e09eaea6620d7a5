import { describe, expect, it } from 'vitest'
import {
  accountChanged,
  createScript,
  defaultShell,
  editScript,
  expiryInPast,
  formRefusal,
  groupChips,
  initialForm,
  nameCheck,
  ownAccountEffects,
  tempContents,
} from './userForm.js'
import { installKeysCommand } from './authorizedKeys.js'
import { ACCOUNT_NAME_RULE } from './accounts.js'

const group = (name, gid, system = gid < 1000) => ({ name, gid, members: [], system })
const deploy = {
  name: 'deploy',
  uid: 1001,
  gid: 1001,
  gecos: 'Deploy Bot',
  home: '/home/deploy',
  shell: '/bin/bash',
  group: 'deploy',
  groups: ['docker'],
  expire: 19737,
  pw: 'P',
}
const data = {
  shells: ['/bin/sh', '/bin/bash', '/usr/sbin/nologin'],
  groups: [
    group('sudo', 27),
    group('adm', 4),
    group('docker', 998),
    group('deploy', 1001),
    group('ops-team', 1005),
    group('zz', 1006),
    group('audio', 29),
  ],
  users: [deploy, { ...deploy, name: 'web', uid: 1002 }],
  adminGroup: 'sudo',
}
const KEY = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGhB6y1R0i5tr9uXXjA5nLSB8sKjP9l7bB3S2TbXlMhV laptop'

describe('creating', () => {
  it('starts with bash, no group and the home from the name', () => {
    expect(initialForm(data, null)).toMatchObject({ shell: '/bin/bash', group: '', home: '', createHome: true })
    expect(defaultShell(['/bin/zsh'])).toBe('/bin/zsh')
    expect(defaultShell([])).toBe('/bin/sh')
  })

  it('builds the key-only admin account of a laptop key', () => {
    const form = { ...initialForm(data, null), name: 'deploy', home: '/home/deploy', groups: ['sudo'], sshKey: KEY }
    const script = String(createScript(form, { keyFile: '/p/k' }))
    const [first, second] = script.split('\n')
    expect([first, second]).toEqual(['set -e', "useradd -m -s '/bin/bash' -d '/home/deploy' -U -G 'sudo' -- 'deploy'"])
    expect(script.slice(script.indexOf('\n', first.length + second.length + 1) + 1)).toBe(
      String(installKeysCommand('deploy', '/home/deploy', '/p/k', { expected: '' })),
    )
    expect(tempContents(form, null)).toEqual([`${KEY}\n`])
  })

  it('puts every option in its place, the password file before the key file', () => {
    const form = {
      ...initialForm(data, null),
      name: 'svc',
      home: '/srv/svc',
      gecos: "O'Neil",
      group: 'adm',
      groups: ['docker', 'audio'],
      expire: '2030-01-02',
      createHome: false,
      systemAccount: true,
      forceChange: true,
      password: 'pw:x',
      sshKey: `  ${KEY}  `,
    }
    const lines = String(createScript(form, { passwordFile: '/p/1', keyFile: '/p/2' })).split('\n')
    expect(lines.slice(0, 4)).toEqual([
      'set -e',
      "useradd -M -r -s '/bin/bash' -d '/srv/svc' -c 'O'\\''Neil' -g 'adm' -G 'docker,audio' -e '2030-01-02' -- 'svc'",
      "chpasswd < '/p/1'",
      "chage -d 0 -- 'svc'",
    ])
    expect(tempContents(form, null)).toEqual(['svc:pw:x\n', `${KEY}\n`])
  })
})

describe('editing', () => {
  const start = () => initialForm(data, deploy)

  it('runs nothing when nothing changed, and only usermod -c for a new full name', () => {
    expect(String(editScript(start(), deploy, data))).toBe('')
    expect(String(editScript({ ...start(), gecos: 'New Name' }, deploy, data))).toBe(
      "set -e\nusermod -c 'New Name' -- 'deploy'",
    )
  })

  it('writes the changed options in order, groups sorted, an empty date clearing the expiry', () => {
    const form = {
      ...start(),
      shell: '/bin/sh',
      group: 'adm',
      groups: ['sudo', 'adm', 'docker'],
      home: '/srv/d',
      expire: '',
    }
    expect(String(editScript(form, deploy, data))).toBe(
      "set -e\nusermod -s '/bin/sh' -g 'adm' -G 'adm,docker,sudo' -d '/srv/d' -m -e '' -- 'deploy'",
    )
    expect(String(editScript({ ...start(), groups: [] }, deploy, data))).toBe("set -e\nusermod -G '' -- 'deploy'")
    expect(String(editScript({ ...start(), groups: ['docker'] }, deploy, data))).toBe('')
    expect(String(editScript({ ...start(), home: '/x', moveHome: false }, deploy, data))).toBe(
      "set -e\nusermod -d '/x' -- 'deploy'",
    )
  })

  it('renames the account, and its own group unless told not to or taken', () => {
    const renamed = { ...start(), name: 'ops', password: 'new', forceChange: true }
    expect(String(editScript(renamed, deploy, data, { passwordFile: '/p/1' })).split('\n')).toEqual([
      'set -e',
      "chpasswd < '/p/1'",
      "chage -d 0 -- 'deploy'",
      "usermod -l 'ops' -- 'deploy'",
      "groupmod -n 'ops' -- 'deploy'",
    ])
    expect(tempContents(renamed, deploy)).toEqual(['deploy:new\n'])
    expect(String(editScript({ ...renamed, renameGroup: false }, deploy, data))).not.toContain('groupmod')
    expect(String(editScript({ ...start(), name: 'zz' }, deploy, data))).not.toContain('groupmod')
    expect(String(editScript({ ...start(), name: 'ops', group: 'adm' }, deploy, data))).not.toContain('groupmod')
  })

  it('tells an account changed on the server by what the form writes', () => {
    expect(accountChanged(deploy, { ...deploy, pw: 'L', lastLogin: 'now' })).toBe(false)
    expect(accountChanged(deploy, { ...deploy, groups: ['docker'] })).toBe(false)
    expect(accountChanged(deploy, { ...deploy, shell: '/bin/sh' })).toBe(true)
    expect(accountChanged(deploy, { ...deploy, groups: ['docker', 'adm'] })).toBe(true)
    expect(accountChanged(deploy, { ...deploy, expire: null })).toBe(true)
    expect(accountChanged(deploy, undefined)).toBe(true)
  })
})

describe('changing the account this tab is logged in as', () => {
  const own = { ...deploy, groups: ['docker', 'sudo'] }
  const today = '2024-06-01'
  const effects = (change, { me = 'deploy', user = own } = {}) =>
    ownAccountEffects({ ...initialForm(data, user), ...change }, user, data, me, today)

  it.each([
    ['a no-login shell', { shell: '/usr/sbin/nologin' }, /shell \/usr\/sbin\/nologin runs no commands/],
    ['an expiry today', { expire: today }, /expires on 2024-06-01, which is not after today/],
    ['an expiry past', { expire: '2020-01-01' }, /new logins as deploy are refused/],
    ['a rename', { name: 'ops' }, /The login deploy becomes ops: the saved server still logs in as deploy/],
    ['a new home, files moved', { home: '/srv/deploy' }, /moves to \/srv\/deploy/],
    [
      'a new home, files left',
      { home: '/srv/deploy', moveHome: false },
      /files stay in \/home\/deploy: the SSH keys there no longer let deploy in/,
    ],
    ['leaving the admin group', { groups: ['docker'] }, /Without the sudo group this login may lose sudo/],
  ])('names %s', (_, change, effect) => {
    expect(effects(change)).toEqual([expect.stringMatching(effect)])
  })

  it('names every effect of one save, and none for a harmless edit, another account or a new one', () => {
    expect(effects({ shell: '/bin/false', name: 'ops', expire: '2020-01-01', groups: [] })).toHaveLength(4)
    expect(effects({ gecos: 'New Name', shell: '/bin/sh', expire: '2030-01-01' })).toEqual([])
    expect(effects({ shell: '/usr/sbin/nologin', name: 'ops' }, { me: 'someone' })).toEqual([])
    expect(ownAccountEffects(initialForm(data, null), null, data, 'deploy', today)).toEqual([])
    // An account that already cannot log in is not made any worse.
    const locked = { ...own, shell: '/usr/sbin/nologin', expire: 100 }
    expect(effects({ gecos: 'x' }, { user: locked })).toEqual([])
  })
})

describe('checks', () => {
  it.each([
    ['', null, {}],
    ['Deploy', null, {}],
    ['-deploy', null, { error: ACCOUNT_NAME_RULE }],
    ['deploy', null, { error: 'A user with this name already exists.' }],
    ['deploy', deploy, {}],
    ['web', deploy, { error: 'A user with this name already exists.' }],
    ['ops', deploy, { warning: 'Renames the account (UID and files stay the same).' }],
  ])('the name %j', (name, user, expected) => {
    expect(nameCheck(name, data, user)).toEqual(expected)
  })

  it.each([
    [{ name: '' }, 'Enter a user name'],
    [{ name: 'a,b' }, ACCOUNT_NAME_RULE],
    [{ gecos: 'a:b' }, "Full name cannot contain ':' or line breaks"],
    [{ home: 'home/new' }, 'Home directory must be an absolute path'],
    [{ home: '/home/a:b' }, 'Invalid home directory'],
    [{ password: 'a\nb' }, 'Password cannot contain line breaks'],
    [{ sshKey: 'not a key' }, 'Not a valid public key: not a key…'],
    [{}, null],
  ])('refuses %j', (change, message) => {
    const form = { ...initialForm(data, null), name: 'new', home: '/home/new', ...change }
    expect(formRefusal(form, data, null)).toBe(message)
  })

  it('orders the chips: members, well-known, others, system; not the own group', () => {
    const form = { ...initialForm(data, deploy), groups: ['zz'] }
    expect(groupChips(data, form).map((c) => c.name)).toEqual(['zz', 'adm', 'audio', 'docker', 'sudo', 'ops-team'])
    expect(groupChips(data, { ...form, group: '', name: 'zz' }, 'O').map((c) => c.name)).toEqual([
      'audio',
      'docker',
      'sudo',
      'deploy',
      'ops-team',
    ])
  })

  it('warns about an expiry date that is today or past', () => {
    expect(expiryInPast('2024-01-15', '2024-01-15')).toBe(true)
    expect(expiryInPast('2024-01-16', '2024-01-15')).toBe(false)
    expect(expiryInPast('', '2024-01-15')).toBe(false)
  })
})
