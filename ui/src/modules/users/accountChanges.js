// The users page's commands and the rules behind its lists, badges and menu.
// Every change runs through sudo; values reach the command lines quoted, and
// every account or group name passes the name rule first and stands after
// "--" where it is an operand, so that no name is read as an option or as a
// list of names.
import { sh, unquoted } from '../../shell.js'
import { accountName, dayToDate, isExpired, isNoLoginShell, isValidAccountName } from './accounts.js'

export const setPasswordCommand = (file, name, force) =>
  force ? sh`chpasswd < ${file} && chage -d 0 -- ${accountName(name)}` : sh`chpasswd < ${file}`

export const lockCommand = (name) => sh`usermod -L -e 1 -- ${accountName(name)}`

// Unlocking clears an expiry date only when it has passed (the lock's own
// day 1 among them): a date still ahead is the account's planned end and stays.
export function unlockCommand(account) {
  const name = accountName(account.name)
  const unlock = sh`{ usermod -U -- ${name} 2>/dev/null || true; }`
  return isExpired(account) ? sh`usermod -e '' -- ${name} && ${unlock}` : unlock
}

export function deleteUserCommand(name, { home = false, kill = true } = {}) {
  const checked = accountName(name)
  const stop = kill ? sh`pkill -KILL -u ${checked} 2>/dev/null; sleep 0.5; ` : sh``
  return sh`${stop}userdel ${home ? sh`-r ` : sh``}-- ${checked}`
}

export function createGroupCommand(name, { system = false, gid = '' } = {}) {
  const gidPart = String(gid).trim() ? sh`-g ${unquoted.int(String(gid).trim(), { min: 0 })} ` : sh``
  return sh`groupadd ${system ? sh`-r ` : sh``}${gidPart}-- ${accountName(name)}`
}

export const deleteGroupCommand = (name) => sh`groupdel -- ${accountName(name)}`

// With gpasswd the whole list at once; without it the additions and removals.
export function setMembersCommand(group, members, former, { gpasswd = true } = {}) {
  const checkedGroup = accountName(group)
  if (gpasswd) return sh`gpasswd -M ${members.map(accountName).join(',')} -- ${checkedGroup}`
  const added = members
    .filter((name) => !former.includes(name))
    .map((name) => sh`usermod -a -G ${checkedGroup} -- ${accountName(name)}`)
  const removed = former
    .filter((name) => !members.includes(name))
    .map((name) => sh`deluser -- ${accountName(name)} ${checkedGroup}`)
  return sh.join([sh`set -e`, ...added, ...removed], '\n')
}

// Ends a terminal session and says whether it really ended: the command
// fails while the process (or any process on the terminal) still runs.
export function endSessionCommand(session) {
  if (session.pid) {
    const pid = unquoted.int(session.pid, { min: 1 })
    return sh`kill -HUP ${pid} || exit 1; sleep 0.3; kill -KILL ${pid} 2>/dev/null; sleep 0.2; if kill -0 ${pid} 2>/dev/null && [ "$(ps -o stat= -p ${pid} | cut -c1)" != Z ]; then echo "Process ${pid} is still running." >&2; exit 1; fi`
  }
  const tty = session.tty
  if (!/^[A-Za-z0-9/_.-]+$/.test(tty) || tty.startsWith('-'))
    throw new RangeError(`${JSON.stringify(tty)} is not a terminal name`)
  return sh`pkill -KILL -t ${tty} || { echo ${`No process was running on ${tty}.`} >&2; exit 1; }; sleep 0.3; if pgrep -t ${tty} >/dev/null; then echo ${`Processes on ${tty} are still running.`} >&2; exit 1; fi`
}

export const userProcessesCommand = (name) =>
  sh`ps -u ${accountName(name)} -o pid,ppid,%cpu,%mem,etime,cmd --sort=-%cpu 2>&1 || true`

export const RECENT_LOGINS_COMMAND = sh`last -n 100 -w -F 2>/dev/null || last -n 100 2>/dev/null || echo 'last is not available'`

export const FAILED_LOGINS_COMMAND = sh`if command -v lastb >/dev/null 2>&1 && lastb -n 1 >/dev/null 2>&1; then lastb -n 100 -w -F; elif command -v journalctl >/dev/null 2>&1; then journalctl -n 200 --no-pager _COMM=sshd 2>/dev/null | grep -iE 'fail|invalid'; else grep -ihE 'failed password|invalid user' /var/log/auth.log /var/log/secure 2>/dev/null | tail -n 200; fi; true`

export const SUDO_RULES_COMMAND = sh`for f in /etc/sudoers /etc/sudoers.d/*; do if [ -f "$f" ]; then echo "# ── $f"; grep -vE '^\\s*(#|$)' "$f" | grep -v '^Defaults'; echo; fi; done; true`

export function shellAsUserCommand(account, isRoot) {
  const name = accountName(account.name)
  const su = isNoLoginShell(account) ? sh`su -s /bin/bash - -- ${name}` : sh`su - -- ${name}`
  return isRoot ? su : sh`sudo ${su}`
}

export const MISSING_TOOLS_CHECKED = ['useradd', 'usermod', 'userdel', 'chpasswd']
export const missingTools = (data) => MISSING_TOOLS_CHECKED.filter((tool) => !data?.tools.has(tool))

export const isAdmin = (account, data) => account.uid === 0 || account.groups.includes(data.adminGroup)
export const isLocked = (account) => account.pw === 'L' || isExpired(account)

const uidOrder = (a, b) => Number(a.system) - Number(b.system) || a.uid - b.uid

// The lower-cased texts a filter looks in, joined by a character no field
// holds, made once per account record: a key typed in the filter then costs
// one search per account.
const searchTexts = new WeakMap()
function searchText(user) {
  let text = searchTexts.get(user)
  if (text === undefined) {
    text = [user.name, user.gecos, String(user.uid), user.home, ...user.groups].join('\n').toLowerCase()
    searchTexts.set(user, text)
  }
  return text
}

// The accounts of a probe in the list's order, with their search texts, made
// once per list (a probe's list is replaced whole, never changed in place):
// the first key typed then only filters, as every key after it does.
const inOrder = new WeakMap()
function orderedUsers(users) {
  let ordered = inOrder.get(users)
  if (!ordered) {
    ordered = [...users].sort(uidOrder)
    for (const user of ordered) searchText(user)
    inOrder.set(users, ordered)
  }
  return ordered
}

export function visibleUsers(users, { filter = '', showSystem = false } = {}) {
  const needle = filter.trim().toLowerCase()
  return orderedUsers(users).filter(
    (user) => (showSystem || !user.system) && (!needle || searchText(user).includes(needle)),
  )
}

export function visibleGroups(groups, { filter = '', showSystem = false } = {}) {
  const needle = filter.trim().toLowerCase()
  return groups
    .filter((group) => showSystem || !group.system)
    .filter(
      (group) =>
        !needle ||
        group.name.toLowerCase().includes(needle) ||
        group.members.some((member) => member.toLowerCase().includes(needle)),
    )
    .sort((a, b) => Number(a.system) - Number(b.system) || a.gid - b.gid)
}

// No usable password and no authorized keys: nothing to lock.
export const cannotLogIn = (account) => account.pw === 'X' && account.keys === false

// { text, kind, title } of the account's status, or null.
export function statusBadge(account) {
  if (account.pw === '?') return null
  if (isExpired(account))
    return { text: 'expired', kind: 'danger', title: `Account expired on ${dayToDate(account.expire)}` }
  if (account.pw === 'L') return { text: 'locked', kind: 'danger', title: 'Password is locked' }
  if (account.pw === 'NP')
    return { text: 'No password', kind: 'danger', title: 'Empty password. Anyone can log in without a password.' }
  if (cannotLogIn(account))
    return { text: 'no login', kind: '', title: 'No usable password and no SSH key: nobody can log in to this account' }
  if (account.pw === 'X') return { text: 'key only', kind: '', title: 'No password set: only SSH keys can log in' }
  if (account.lastChange === 0)
    return { text: 'must change pw', kind: 'warn', title: 'Password must be changed at next login' }
  return null
}

const AVATAR_COLOURS = ['#5b8def', '#22a06b', '#c77d1a', '#b05cc4', '#d0545c', '#2b9fb3', '#7a6ff0']

export function avatar(account) {
  let sum = 0
  for (const char of account.name) sum += char.charCodeAt(0)
  return {
    letter: (account.gecos || account.name).charAt(0).toUpperCase(),
    colour: AVATAR_COLOURS[sum % AVATAR_COLOURS.length],
  }
}

// The context menu's lock and delete entries: never the connected account
// nor root, and no lock for an account that nobody can log in to already.
export function lockAndDeleteEntries(account, you) {
  const root = account.uid === 0
  const lock = isLocked(account)
    ? { id: 'unlock', label: 'Unlock account', disabled: false }
    : cannotLogIn(account)
      ? null
      : { id: 'lock', label: you ? "Lock account (it's you)" : 'Lock account…', disabled: you || root }
  const remove = {
    id: 'delete',
    label: you ? "Delete (it's you)" : root ? 'Delete (root)' : 'Delete…',
    disabled: you || root,
  }
  return [lock, remove]
}

// Refusals before a command runs, as the warning texts; null when fine.
export const passwordRefusal = (password) => (/[\r\n]/.test(password) ? 'Password cannot contain line breaks' : null)

export function groupRefusal(name, gid) {
  if (!isValidAccountName(String(name).trim())) return 'Invalid group name'
  if (String(gid ?? '').trim() && !/^\d+$/.test(String(gid).trim())) return 'GID must be a number'
  return null
}

export function deleteGroupRefusal(group, users) {
  const primary = users.filter((user) => user.gid === group.gid).map((user) => user.name)
  if (!primary.length) return null
  return `"${group.name}" is the primary group of ${primary.join(', ')}. Change their primary group first.`
}

// The members editor's chips: members first, then ordinary before system
// accounts, then by name.
export function memberChips(users, members, filter = '') {
  const needle = filter.trim().toLowerCase()
  return users
    .filter((user) => user.name.includes(needle))
    .map((user) => ({ name: user.name, member: members.includes(user.name), system: user.system }))
    .sort(
      (a, b) =>
        Number(b.member) - Number(a.member) || Number(a.system) - Number(b.system) || a.name.localeCompare(b.name),
    )
}

export const scriptSamples = () => [
  setPasswordCommand('/tmp/p', 'deploy', true),
  setPasswordCommand('/tmp/p', 'deploy', false),
  lockCommand('deploy'),
  unlockCommand({ name: 'deploy', expire: 1 }),
  unlockCommand({ name: 'deploy', expire: null }),
  deleteUserCommand('deploy', { home: true, kill: true }),
  deleteUserCommand('deploy', { home: false, kill: false }),
  createGroupCommand('dev', { system: true, gid: '1200' }),
  createGroupCommand('dev'),
  deleteGroupCommand('dev'),
  setMembersCommand('dev', ['a', 'b'], ['b']),
  setMembersCommand('dev', ['alice'], ['bob'], { gpasswd: false }),
  endSessionCommand({ pid: '123', tty: 'pts/0' }),
  endSessionCommand({ pid: '', tty: 'pts/0' }),
  userProcessesCommand('deploy'),
  shellAsUserCommand({ name: 'www-data', shell: '/usr/sbin/nologin' }, false),
  shellAsUserCommand({ name: 'deploy', shell: '/bin/bash' }, true),
]
