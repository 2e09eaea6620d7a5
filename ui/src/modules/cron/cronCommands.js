// What the cron page runs on the server, each command beside the reader of
// its output. A crontab of the login user is handled without any user option
// and without sudo; another user's with sudo and "-u".
import { sh } from '../../shell.js'
import { fields, lines, nonEmptyLines } from '../../parsing.js'
import { knownZone } from './serverTime.js'
import { parseCrontab, withFinalLineFeed } from './crontab.js'

export const cronService = (session) => (session.isRhel ? 'crond' : 'cron')

// The package and the service it brings, by package manager.
export function cronPackage(session) {
  if (session.isRhel || session.pkg === 'pacman') return { name: 'cronie', service: 'crond' }
  if (session.pkg === 'apk') return { name: 'dcron', service: 'cron' }
  return { name: 'cron', service: 'cron' }
}

// The zone's name from where the daemon reads it, so that next runs follow
// the zone's daylight-saving rules; printed after the offset and abbreviation.
const ZONE_NAME = sh.script(
  `zone=$(readlink /etc/localtime 2>/dev/null | sed -n 's|^.*zoneinfo/||p'); ` +
    `[ -n "$zone" ] || zone=$(cat /etc/timezone 2>/dev/null); ` +
    `[ -n "$zone" ] || zone=$(timedatectl show -p Timezone --value 2>/dev/null); ` +
    `printf '%s %s\\n' "$(date '+%z %Z')" "$zone"`,
)

export const probeCommand = (statusSnippet) =>
  sh`command -v crontab >/dev/null && echo yes || echo no; ${ZONE_NAME}; ${statusSnippet}; echo; getent passwd | awk -F: '($3==0 || $3>=1000) && $7 !~ /(nologin|false)$/ {print $1}'`

export const SPOOL_LIST_COMMAND = sh`ls -1 /var/spool/cron/crontabs 2>/dev/null || ls -1 /var/spool/cron 2>/dev/null`

function offsetMinutes(text) {
  const match = /^([+-])(\d{2})(\d{2})$/.exec(text)
  if (!match) return 0
  const minutes = Number(match[2]) * 60 + Number(match[3])
  return match[1] === '-' ? -minutes : minutes
}

// { installed, offset, timeZone, zone, service: {active, enabled}, users }.
// `zone` is what next runs are computed in: the zone's name when this window
// knows it, else the fixed offset.
export function parseProbe(output, service) {
  const [tool = '', time = '', state = '', ...rest] = lines(output)
  const [offsetText = '+0000', abbreviation, name = ''] = fields(time)
  const offset = offsetMinutes(offsetText)
  const zoneName = name.replace(/^(posix|right)\//, '')
  const [active = '', enabled = ''] = state.split('|')
  return {
    installed: tool.trim() === 'yes',
    offset,
    timeZone: abbreviation ?? offsetText,
    zone: knownZone(zoneName) ? zoneName : offset,
    service: { service, active: active.trim() || 'unknown', enabled: enabled.trim() || 'unknown' },
    users: rest.map((user) => user.trim()).filter(Boolean),
  }
}

// The probe's users, the spool's and the login user, the login user first.
export function crontabUsers(probed, spool, loginUser) {
  const names = new Set([...probed, ...nonEmptyLines(spool).filter((name) => !name.includes('/')), loginUser])
  names.delete(loginUser)
  return [loginUser, ...[...names].sort((a, b) => a.localeCompare(b))]
}

const userOption = (user, own) => (own ? sh`` : sh`-u ${user} `)

export const readCommand = (user, own) => sh`crontab ${userOption(user, own)}-l`

// { text, entries } of a read; "no crontab for" is an empty crontab.
export function readResult(out) {
  if (out.code === 0) return { text: out.stdout, entries: parseCrontab(out.stdout) }
  if (/no crontab for/i.test(`${out.stderr}${out.stdout}`)) return { text: '', entries: [] }
  throw new Error((out.stderr ?? '').trim() || (out.stdout ?? '').trim() || `crontab exited with ${out.code}`)
}

export const CHANGED_EXIT = 3
export const CHANGED_MESSAGE = 'The crontab was changed on the server since it was loaded. Refresh to see the changes.'

// A change is made only to the crontab the page has shown: the listing is
// read again on the server and compared with the one loaded (`loaded`, a
// file), right before the change.
function unchangedThen(user, own, loaded, change) {
  return sh`if crontab ${userOption(user, own)}-l 2>/dev/null | cmp -s - ${loaded}; then ${change}; else echo ${CHANGED_MESSAGE} >&2; exit ${sh.script(String(CHANGED_EXIT))}; fi`
}

export const installCommand = (user, own, file, loaded) =>
  unchangedThen(user, own, loaded, sh`crontab ${userOption(user, own)}${file}`)

export const removeCommand = (user, own, loaded) =>
  unchangedThen(user, own, loaded, sh`crontab ${userOption(user, own)}-r`)

// The verbs the page uses. `loaded` is the listing the page shows; a change
// is refused when the crontab no longer reads the same.
export async function readCrontab(session, user, own) {
  return readResult(await session.exec(readCommand(user, own), { sudo: !own }))
}

// crontab names the file it was given in its complaints ("/path":2: bad
// minute); the private copy's path means nothing to the user, its line does.
function withLineNumbers(failure, file) {
  if (failure instanceof Error) failure.message = failure.message.replaceAll(`"${file}":`, 'Line ')
  return failure
}

export function installCrontab(session, user, own, text, loaded) {
  return session.withTempFiles([withFinalLineFeed(text), loaded], async ([file, previous]) => {
    try {
      return await session.run(installCommand(user, own, file, previous), { sudo: !own })
    } catch (failure) {
      throw withLineNumbers(failure, file)
    }
  })
}

export function removeCrontab(session, user, own, loaded) {
  return session.withTempFiles([loaded], ([previous]) =>
    session.run(removeCommand(user, own, previous), { sudo: !own }),
  )
}

export const SYSTEM_FILES_COMMAND = sh`for f in /etc/crontab /etc/anacrontab /etc/cron.d/* /etc/cron.hourly/* /etc/cron.daily/* /etc/cron.weekly/* /etc/cron.monthly/*; do [ -f "$f" ] && echo "$f"; done; true`

const DIRECTORY_DESCRIPTIONS = {
  '/etc': 'System crontab (has an extra user column)',
  '/etc/cron.d': 'Package / admin cron files (with user column)',
  '/etc/cron.hourly': 'Scripts run every hour',
  '/etc/cron.daily': 'Scripts run daily',
  '/etc/cron.weekly': 'Scripts run weekly',
  '/etc/cron.monthly': 'Scripts run monthly',
}

// The listed files grouped by directory, in order of appearance.
export function systemFileGroups(output) {
  const groups = new Map()
  for (const path of nonEmptyLines(output)) {
    const at = path.lastIndexOf('/')
    const dir = at > 0 ? path.slice(0, at) : '/'
    if (!groups.has(dir)) groups.set(dir, { dir, description: DIRECTORY_DESCRIPTIONS[dir] ?? '', files: [] })
    groups.get(dir).files.push({ path, dir, name: path.slice(at + 1) })
  }
  return [...groups.values()]
}

export const viewCommand = (file) => sh`cat ${file}`

export const logCommand = (service) =>
  sh`if command -v journalctl >/dev/null 2>&1 && journalctl -u ${service} -n 1 --no-pager >/dev/null 2>&1; then journalctl -u ${service} -n 300 --no-pager; elif [ -f /var/log/cron ]; then tail -n 300 /var/log/cron; else grep -ih cron /var/log/syslog 2>/dev/null | tail -n 300; fi`

export const startCommand = (session, service) =>
  sh`${session.serviceCmd(service, 'enable')} 2>/dev/null; ${session.serviceCmd(service, 'start')}`

export function installDaemonCommand(session) {
  const { name, service } = cronPackage(session)
  return sh`${session.installCmd([name])} && { ${session.serviceCmd(service, 'enable')} || true; } && ${session.serviceCmd(service, 'start')}`
}

// A variable's value as the daemon reads it: trailing blanks dropped, and
// one pair of matching quotes around it taken off.
export function cronValue(text) {
  const value = String(text).trim()
  const quote = value[0]
  if (value.length >= 2 && (quote === '"' || quote === "'") && value.at(-1) === quote) return value.slice(1, -1)
  return value
}

// The variables the daemon gives a job: its defaults, then the crontab's
// settings above the job (a setting applies to the jobs after it), then the
// account's name, which a crontab cannot change.
export function jobEnvironment(entries, index, user) {
  const settings = entries
    .slice(0, index)
    .filter((entry) => entry.kind === 'env')
    .map((entry) => [entry.name.trim(), cronValue(entry.value)])
  return [['PATH', '/usr/bin:/bin'], ['SHELL', '/bin/sh'], ...settings, ['LOGNAME', user]]
}

// Run now: the job's command as the daemon runs it: in a clean environment of
// the variables above, HOME the account's home unless the crontab sets it,
// with $SHELL -c in the HOME folder.
export function runNowCommand(user, own, command, environment = jobEnvironment([], 0, user)) {
  const assignments = environment.map(([name, value]) => `${name}=${value}`)
  const start = sh`env -i "HOME=$home" ${assignments} /bin/sh -c 'cd "$HOME" && unset OLDPWD && exec "$SHELL" -c "$1"' sh ${command}`
  const home = sh`home=$(getent passwd ${user} | cut -d: -f6)`
  if (own) return sh`${home}; ${start}`
  return sh`${home}; if command -v runuser >/dev/null 2>&1; then runuser -u ${user} -- ${start}; else sudo -u ${user} ${start}; fi`
}

export const runNowTitle = (job, command) => `Cron: ${job.label || command.slice(0, 40)}`

export function scriptSamples() {
  const session = {
    isRhel: false,
    pkg: 'apt',
    installCmd: () => sh`apt-get install -y cron`,
    serviceCmd: (name, action) => sh`service ${name} ${sh.script(action)}`,
  }
  return [
    probeCommand(sh`printf 'active|enabled'`),
    readCommand('alice', true),
    readCommand("o'brien", false),
    installCommand("o'brien", false, '/home/me/.cache/tolvanrik/a', '/home/me/.cache/tolvanrik/b'),
    installCommand('me', true, '/tmp/a b', '/tmp/c'),
    removeCommand('bob', false, '/tmp/c'),
    removeCommand('me', true, '/tmp/c'),
    viewCommand('/etc/cron.d/my file'),
    logCommand('cron'),
    startCommand(session, 'cron'),
    installDaemonCommand(session),
    runNowCommand('me', true, 'echo "$HOME" > /tmp/x'),
    runNowCommand("o'brien", false, "echo 'it''s' $(date)", [
      ['PATH', '/opt/bin:/usr/bin'],
      ['MAILTO', '"ops@example.org"'],
    ]),
  ]
}
