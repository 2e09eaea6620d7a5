// What a server knows about its accounts: the probe that reads users, groups,
// shells, password states, last logins and the account tools in one command,
// and its parsers. Password hashes never leave the server: the probe reduces
// each to a one-word state there.
import { sh } from '../../shell.js'
import { fields, lines, section, sections } from '../../parsing.js'

const TOOLS = [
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
]

// The state of a shadow hash field, computed by awk on the server.
const SHADOW_STATE_AWK =
  '{ h = $2; if (h == "") s = "NP"; else if (h ~ /^(!+|[*]|x|![*])$/) s = "X"; else if (h ~ /^!/) s = "L"; else s = "P"; print $1 ":" s ":" $3 ":" $8 }'

// The local accounts without a usable password, with their homes: only for
// them does it matter whether SSH keys can log in. Accounts of a directory
// are not in /etc/shadow, so no network home is looked into.
const KEYLESS_CANDIDATES_AWK =
  'NR == FNR { if ($2 ~ /^(!+|[*]|x|![*])$/) x[$1] = 1; next } ($1 in x) { print $1 ":" $6 }'

export const accountProbeScript = sh`echo '==passwd'
getent passwd 2>/dev/null || cat /etc/passwd
echo '==group'
getent group 2>/dev/null || cat /etc/group
echo '==shells'
grep -v '^#' /etc/shells 2>/dev/null
echo '==shadow'
if [ -r /etc/shadow ]; then awk -F: ${SHADOW_STATE_AWK} /etc/shadow; fi
echo '==keys'
if [ -r /etc/shadow ]; then awk -F: ${KEYLESS_CANDIDATES_AWK} /etc/shadow /etc/passwd | while IFS=: read -r n h; do if [ -s "$h/.ssh/authorized_keys" ] || [ -s "$h/.ssh/authorized_keys2" ]; then printf '%s\\n' "$n"; fi; done; fi
echo '==lastlog'
if command -v lastlog >/dev/null 2>&1; then lastlog 2>/dev/null | tail -n +2; elif command -v lastlog2 >/dev/null 2>&1; then lastlog2 2>/dev/null | tail -n +2; fi
echo '==defs'
grep -E '^\\s*(UID_MIN)\\s' /etc/login.defs 2>/dev/null
echo '==tools'
for t in ${TOOLS}; do if command -v "$t" >/dev/null 2>&1; then echo "$t"; fi; done
true`

const DEFAULT_UID_MIN = 1000
const NOBODY = 65534
const EXTRA_SHELLS = ['/usr/sbin/nologin', '/bin/false']

function firstUid(defs) {
  const value = Number(fields(defs[0] ?? '')[1])
  return Number.isFinite(value) && value > 0 ? value : DEFAULT_UID_MIN
}

const dayOrNull = (text) => {
  if (text === undefined || text.trim() === '') return null
  const value = Number(text)
  return Number.isFinite(value) ? value : null
}

const LASTLOG_DATE = /(\w{3} \w{3}\s+\d+ \d\d:\d\d:\d\d [+-]\d{4} \d{4})\s*$/

function lastLogins(entries) {
  const map = new Map()
  for (const line of entries) {
    const user = fields(line)[0]
    if (!user) continue
    if (/never logged in/i.test(line)) map.set(user, '')
    else {
      const match = LASTLOG_DATE.exec(line)
      if (match) map.set(user, match[1])
    }
  }
  return map
}

// From the probe's output: { users, groups, shells, adminGroup, tools, uidMin }.
export function parseAccounts(output) {
  const parts = sections(output, { trim: false })
  const uidMin = firstUid(section(parts, 'defs'))

  const groups = section(parts, 'group').map((line) => {
    const [name = '', , gid = '', members = ''] = line.split(':')
    const number = Number(gid)
    return {
      name,
      gid: number,
      members: members.split(',').filter((member) => member.trim() !== ''),
      system: number < uidMin || number === NOBODY,
    }
  })
  const groupByGid = new Map()
  for (const group of groups) if (!groupByGid.has(group.gid)) groupByGid.set(group.gid, group.name)
  // The groups each account is a member of, in the group file's order.
  const memberOf = new Map()
  for (const group of groups)
    for (const member of new Set(group.members)) {
      if (!memberOf.has(member)) memberOf.set(member, [])
      memberOf.get(member).push(group.name)
    }

  const shadow = new Map()
  for (const line of section(parts, 'shadow')) {
    const [name, state, change, expire] = line.split(':')
    shadow.set(name, { pw: state, lastChange: dayOrNull(change), expire: dayOrNull(expire) })
  }
  const logins = lastLogins(section(parts, 'lastlog'))
  const withKeys = new Set(section(parts, 'keys').map((line) => line.trim()))

  const users = section(parts, 'passwd').map((line) => {
    const [name = '', , uid = '', gid = '', comment = '', home = '', shell = ''] = line.split(':')
    const uidNumber = Number(uid)
    const gidNumber = Number(gid)
    const state = shadow.get(name)
    return {
      name,
      uid: uidNumber,
      gid: gidNumber,
      gecos: comment.split(',')[0],
      home,
      shell,
      group: groupByGid.get(gidNumber) ?? String(gid),
      groups: [...(memberOf.get(name) ?? [])],
      pw: state?.pw ?? '?',
      // Whether ~/.ssh holds authorized keys; known (through sudo) only for
      // an account without a usable password, else null.
      keys: state?.pw === 'X' ? withKeys.has(name) : null,
      lastChange: state?.lastChange ?? null,
      expire: state?.expire ?? null,
      lastLogin: logins.get(name) ?? '',
      system: !(uidNumber === 0 || (uidNumber >= uidMin && uidNumber !== NOBODY)),
    }
  })

  const shells = []
  for (const shell of [...section(parts, 'shells').map((line) => line.trim()), ...EXTRA_SHELLS]) {
    if (shell && !shells.includes(shell)) shells.push(shell)
  }
  const names = new Set(groups.map((group) => group.name))
  const adminGroup = names.has('sudo') ? 'sudo' : names.has('wheel') ? 'wheel' : 'sudo'
  const tools = new Set(section(parts, 'tools').map((line) => line.trim()))
  return { users, groups, shells, adminGroup, tools, uidMin }
}

// The probe through sudo, and as the login user when sudo fails: answers
// { data, noSudo }. Only a failure of the second run is thrown.
export async function probeAccounts(session) {
  try {
    return { data: parseAccounts(await session.sudo(accountProbeScript)), noSudo: false }
  } catch {
    return { data: parseAccounts(await session.run(accountProbeScript)), noSudo: true }
  }
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']
const LASTLOG_TEXT = /^\w{3} (\w{3})\s+(\d+) (\d\d:\d\d:\d\d) ([+-]\d\d)(\d\d) (\d{4})$/
const pad2 = (n) => String(n).padStart(2, '0')

// A lastlog date such as "Mon Jan 15 10:23:45 +0000 2024" as a Date, or null.
export function parseLastLogin(text) {
  const match = LASTLOG_TEXT.exec(String(text ?? ''))
  if (!match) return null
  const [, month, day, time, offsetHours, offsetMinutes, year] = match
  const index = MONTHS.indexOf(month)
  if (index < 0) return null
  const date = new Date(`${year}-${pad2(index + 1)}-${pad2(day)}T${time}${offsetHours}:${offsetMinutes}`)
  return Number.isNaN(date.getTime()) ? null : date
}

const WHO_LINE =
  /^(\S+)\s+(\S+)\s+(\d{4}-\d\d-\d\d \d\d:\d\d|\w{3}\s+\d+ \d\d:\d\d)\s+(?:(\S+)\s+(\d+))?\s*(?:\((.*)\))?\s*$/

export const SESSIONS_COMMAND = sh`who -u 2>/dev/null || who`

// The terminal sessions that "who -u" (or "who") lists.
export function parseWhoSessions(output) {
  const sessions = []
  for (const line of lines(output)) {
    const match = WHO_LINE.exec(line)
    if (!match) continue
    const [, user, tty, since, idle = '', pid = '', from = ''] = match
    sessions.push({ user, tty, since, idle, pid, from })
  }
  return sessions
}

const DAY_MS = 86_400_000

export const todayDay = () => Math.floor(Date.now() / DAY_MS)

export function dayToDate(day) {
  const date = new Date(day * DAY_MS)
  return `${String(date.getUTCFullYear()).padStart(4, '0')}-${pad2(date.getUTCMonth() + 1)}-${pad2(date.getUTCDate())}`
}

export const dateToDay = (text) => Math.floor(Date.parse(`${text}T00:00:00Z`) / DAY_MS)

export const isExpired = (account) => account.expire !== null && account.expire <= todayDay()

export const isNoLoginShell = (account) => /(nologin|false)$/.test(account.shell)

// Names the server's own tools make stand as they are ("Bob", "1deploy", a
// directory's "john.doe@corp"): refused is only what a command line would
// misread. A leading "-" reads as an option, "," as a list of names (usermod
// -G, gpasswd -M), ":" splits the account files' fields, "/" makes a path
// (as the home that useradd derives), white space and control characters
// split or break lines. Every name is also passed after "--".
export const isValidAccountName = (name) =>
  typeof name === 'string' && name !== '' && !name.startsWith('-') && !/[,:/\s\p{Cc}]/u.test(name)

export const ACCOUNT_NAME_RULE = 'A name cannot start with "-" nor hold ",", ":", "/", spaces or control characters.'

// The name itself when it passes the rule, else an error before any command
// is built: a name from a server's listing may hold anything, and one such as
// "-c…" or "dev,sudo" would be read as an option or as a list of names.
export function accountName(name) {
  if (typeof name !== 'string' || !isValidAccountName(name))
    throw new RangeError(`${JSON.stringify(String(name))} is not a valid account or group name; nothing was run.`)
  return name
}

// The sessions, then this connection's own server processes: the nearest
// sshd above the shell that runs this command (it serves every channel of
// the connection), the processes it started, and the privileged sshd above
// it, whose pid is the one utmp records. A session whose pid is one of them
// is this application's own login: ending it cuts this connection or one of
// its terminals.
export const SESSIONS_WITH_OWN_COMMAND = sh`${SESSIONS_COMMAND}
echo '==own'
c=$$ n=0
while [ "\${c:-0}" -gt 1 ] && [ "$n" -lt 64 ]; do
  case $(cat "/proc/$c/comm" 2>/dev/null) in sshd*) break ;; esac
  c=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$c/status" 2>/dev/null)
  n=$((n + 1))
done
if [ "\${c:-0}" -gt 1 ]; then
  echo "$c"
  pgrep -P "$c" 2>/dev/null || ps -o pid= --ppid "$c" 2>/dev/null
  m=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$c/status" 2>/dev/null)
  case $(cat "/proc/$m/comm" 2>/dev/null) in sshd*) echo "$m" ;; esac
fi
true`

// { sessions, own }: the sessions listed and the pids of the own connection.
export function parseSessionsWithOwn(output) {
  const text = `\n${String(output ?? '')}`
  const at = text.indexOf('\n==own\n')
  const who = at < 0 ? text : text.slice(0, at)
  const own = new Set(
    at < 0
      ? []
      : lines(text.slice(at + 7))
          .map((line) => line.trim())
          .filter((line) => /^\d+$/.test(line)),
  )
  return { sessions: parseWhoSessions(who), own }
}

export const isOwnSession = (session, own) => Boolean(session.pid) && own.has(session.pid)
