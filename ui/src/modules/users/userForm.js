// The user form's rules: its starting values, the live name check, the group
// chips, the validation, and the create and edit scripts it runs.
import { sh } from '../../shell.js'
import { ACCOUNT_NAME_RULE, accountName, dateToDay, dayToDate, isNoLoginShell, isValidAccountName } from './accounts.js'
import { installKeysCommand, keysToAdd } from './authorizedKeys.js'

export const WELL_KNOWN_GROUPS = [
  'sudo',
  'wheel',
  'adm',
  'docker',
  'www-data',
  'nginx',
  'apache',
  'systemd-journal',
  'lxd',
  'video',
  'audio',
  'plugdev',
  'users',
]

export function defaultShell(shells) {
  return shells.find((shell) => shell.endsWith('/bash')) ?? shells[0] ?? '/bin/sh'
}

export function initialForm(data, user) {
  return {
    name: user?.name ?? '',
    gecos: user?.gecos ?? '',
    password: '',
    shell: user ? user.shell : defaultShell(data.shells),
    home: user?.home ?? '',
    createHome: true,
    moveHome: true,
    renameGroup: true,
    group: user?.group ?? '',
    groups: [...(user?.groups ?? [])],
    expire: user && user.expire !== null ? dayToDate(user.expire) : '',
    forceChange: false,
    systemAccount: false,
    sshKey: '',
  }
}

export const homeForName = (name) => (name ? `/home/${name}` : '')

// { error } or { warning } under the name field, or {}.
export function nameCheck(name, data, user) {
  if (!name) return {}
  if (!isValidAccountName(name)) return { error: ACCOUNT_NAME_RULE }
  const renamed = user && name !== user.name
  if ((!user || renamed) && data.users.some((account) => account.name === name))
    return { error: 'A user with this name already exists.' }
  if (renamed) return { warning: 'Renames the account (UID and files stay the same).' }
  return {}
}

// The rename-group box applies while the primary group is the one named like
// the old name.
export const offersGroupRename = (form, user) => Boolean(user && form.name !== user.name && form.group === user.name)

export function groupChips(data, form, filter = '') {
  const own = form.group || form.name
  const needle = filter.toLowerCase()
  const rank = (group) =>
    form.groups.includes(group.name) ? 0 : WELL_KNOWN_GROUPS.includes(group.name) ? 1 : group.system ? 3 : 2
  return data.groups
    .filter((group) => group.name !== own && group.name.toLowerCase().includes(needle))
    .map((group) => ({
      name: group.name,
      member: form.groups.includes(group.name),
      system: group.system,
      rank: rank(group),
    }))
    .sort((a, b) => a.rank - b.rank || a.name.localeCompare(b.name))
}

// The first reason not to save, or null.
export function formRefusal(form, data, user) {
  if (!form.name) return 'Enter a user name'
  const check = nameCheck(form.name, data, user)
  if (check.error) return check.error
  if (/[:\r\n]/.test(form.gecos)) return "Full name cannot contain ':' or line breaks"
  if (!form.home.startsWith('/')) return 'Home directory must be an absolute path'
  if (/[:\r\n]/.test(form.home)) return 'Invalid home directory'
  if (/[\r\n]/.test(form.password)) return 'Password cannot contain line breaks'
  if (!user && form.sshKey.trim()) {
    const keys = keysToAdd(form.sshKey, [])
    if (keys.error) return keys.error
  }
  return null
}

// The private temporary files' texts: the password line first, then the key.
export function tempContents(form, user) {
  const contents = []
  if (form.password) contents.push(`${user ? user.name : form.name}:${form.password}\n`)
  if (!user && form.sshKey.trim()) contents.push(`${form.sshKey.trim()}\n`)
  return contents
}

export function createScript(form, { passwordFile = null, keyFile = null } = {}) {
  const useradd = [sh`useradd`, form.createHome ? sh`-m` : sh`-M`]
  if (form.systemAccount) useradd.push(sh`-r`)
  useradd.push(sh`-s ${form.shell}`, sh`-d ${form.home}`)
  if (form.gecos) useradd.push(sh`-c ${form.gecos}`)
  useradd.push(form.group ? sh`-g ${accountName(form.group)}` : sh`-U`)
  if (form.groups.length) useradd.push(sh`-G ${form.groups.map(accountName).join(',')}`)
  if (form.expire) useradd.push(sh`-e ${form.expire}`)
  const name = accountName(form.name)
  useradd.push(sh`-- ${name}`)
  const lines = [sh`set -e`, sh.join(useradd, ' ')]
  if (passwordFile) lines.push(sh`chpasswd < ${passwordFile}`)
  if (form.forceChange) lines.push(sh`chage -d 0 -- ${name}`)
  // A home made by useradd holds no key file; one kept from an old account
  // is never overwritten unseen.
  if (keyFile) lines.push(installKeysCommand(name, form.home, keyFile, { expected: '' }))
  return sh.join(lines, '\n')
}

const sortedCodes = (list) => [...list].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))

// Empty shell text when nothing changed.
export function editScript(form, user, data, { passwordFile = null } = {}) {
  const options = []
  if (form.gecos !== user.gecos) options.push(sh`-c ${form.gecos}`)
  if (form.shell !== user.shell) options.push(sh`-s ${form.shell}`)
  if (form.group !== user.group) options.push(sh`-g ${accountName(form.group)}`)
  const groups = sortedCodes(form.groups)
  if (groups.join(',') !== sortedCodes(user.groups).join(',')) options.push(sh`-G ${groups.map(accountName).join(',')}`)
  if (form.home !== user.home) options.push(form.moveHome ? sh`-d ${form.home} -m` : sh`-d ${form.home}`)
  const oldExpire = user.expire !== null ? dayToDate(user.expire) : ''
  if (form.expire !== oldExpire) options.push(sh`-e ${form.expire}`)

  const old = accountName(user.name)
  const lines = []
  if (options.length) lines.push(sh`usermod ${sh.join(options, ' ')} -- ${old}`)
  if (passwordFile) lines.push(sh`chpasswd < ${passwordFile}`)
  if (form.forceChange) lines.push(sh`chage -d 0 -- ${old}`)
  if (form.name !== user.name) {
    lines.push(sh`usermod -l ${accountName(form.name)} -- ${old}`)
    const free = !data.groups.some((group) => group.name === form.name)
    if (form.renameGroup && offersGroupRename(form, user) && free)
      lines.push(sh`groupmod -n ${accountName(form.name)} -- ${old}`)
  }
  return lines.length ? sh.join([sh`set -e`, ...lines], '\n') : sh``
}

// The fields the form writes, to tell whether the account changed on the
// server since the form was opened.
const WRITTEN = ['name', 'uid', 'gid', 'gecos', 'home', 'shell', 'expire']

export function accountChanged(shown, now) {
  if (!now) return true
  return (
    WRITTEN.some((key) => shown[key] !== now[key]) ||
    sortedCodes(shown.groups).join(',') !== sortedCodes(now.groups).join(',')
  )
}

export const expiryInPast = (expire, today) => Boolean(expire) && dateToDay(expire) <= dateToDay(today)

export const scriptSamples = () => {
  const data = { shells: ['/bin/bash'], groups: [{ name: 'deploy', gid: 1001, members: [], system: false }], users: [] }
  const full = {
    ...initialForm(data, null),
    name: 'deploy',
    home: '/home/deploy',
    gecos: "O'Neil",
    groups: ['sudo', 'docker'],
    expire: '2030-01-01',
    forceChange: true,
    systemAccount: true,
    createHome: false,
  }
  const user = {
    name: 'deploy',
    uid: 1001,
    gid: 1001,
    gecos: '',
    home: '/home/deploy',
    shell: '/bin/sh',
    group: 'deploy',
    groups: ['adm'],
    expire: 19737,
  }
  const edit = {
    ...initialForm(data, user),
    name: 'ops',
    gecos: 'Ops',
    shell: '/bin/bash',
    groups: [],
    home: '/srv/ops',
    expire: '',
  }
  return [
    { name: 'create, everything', script: createScript(full, { passwordFile: '/tmp/p', keyFile: '/tmp/k' }) },
    {
      name: 'create, plain',
      script: createScript({ ...full, systemAccount: false, groups: [], gecos: '', expire: '' }),
    },
    { name: 'edit, everything', script: editScript(edit, user, data, { passwordFile: '/tmp/p' }) },
  ]
}

// Whether saving takes the login's own account out of the admin group.
export const dropsOwnAdmin = (form, user, data, me) =>
  Boolean(
    user && me && user.name === me && user.groups.includes(data.adminGroup) && !form.groups.includes(data.adminGroup),
  )

export const ownAdminWarning = (me, adminGroup) =>
  `You are connected as ${me}. Without the ${adminGroup} group this login may lose sudo, and with it the means to change accounts from here.`

// What saving does to the account this tab is logged in as, one sentence a
// change that can keep this login (or every login) out; empty for another
// account. `today` is the date text the expiry is judged against.
export function ownAccountEffects(form, user, data, me, today) {
  if (!user || !me || user.name !== me) return []
  const effects = []
  if (form.shell !== user.shell && isNoLoginShell({ shell: form.shell }) && !isNoLoginShell(user))
    effects.push(
      `The shell ${form.shell} runs no commands: this application's next connection as ${me} fails, and so does any terminal.`,
    )
  const oldExpire = user.expire !== null ? dayToDate(user.expire) : ''
  if (form.expire !== oldExpire && expiryInPast(form.expire, today))
    effects.push(`The account expires on ${form.expire}, which is not after today: new logins as ${me} are refused.`)
  if (form.name !== user.name)
    effects.push(
      `The login ${me} becomes ${form.name}: the saved server still logs in as ${me}, which then no longer exists.`,
    )
  if (form.home !== user.home)
    effects.push(
      form.moveHome
        ? `The home directory of ${me} moves to ${form.home}: logins read the SSH keys from there, and what runs as ${me} now keeps the old path.`
        : `The home directory of ${me} becomes ${form.home} and its files stay in ${user.home}: the SSH keys there no longer let ${me} in.`,
    )
  if (dropsOwnAdmin(form, user, data, me)) effects.push(ownAdminWarning(me, data.adminGroup))
  return effects
}

export const ownAccountQuestion = (me) => `Change ${me}, the account you are connected with?`

export const KEY_WITHOUT_HOME_HINT =
  "The home directory won't be created: unless it exists already, the account is made without the key. Add the key later under SSH keys."
