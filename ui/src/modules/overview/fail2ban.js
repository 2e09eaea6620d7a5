// Brute-force protection for sshd with fail2ban: the jail file this app
// writes, the script that installs and enables it, and the readings of the
// jail's status and of the file.
import { sh, unquoted } from '../../shell.js'
import { REPLACE_FILE, replaceFile } from '../../session/replaceFile.js'
import { lines, number } from '../../parsing.js'
import { MARKER_FINDING } from './statusProbe.js'

export const jailFilePath = '/etc/fail2ban/jail.d/tolvanrik-sshd.conf'

export const clientIpCmd = sh.script(`echo "$SSH_CLIENT" | cut -d' ' -f1`)

export const JAIL_DEFAULTS = { maxretry: 5, findtime: '10m', bantime: '1h', ignoreIp: '' }

const ALWAYS_IGNORED = ['127.0.0.1/8', '::1']
const TIME = /^-?\d+[smhdw]?$/
const ADDRESS_LIST = /^[0-9A-Fa-f.:/ ]+$/
// Everything the jail text can hold once its values are checked.
const JAIL_TEXT = /^\[sshd\][A-Za-z0-9.:/ =,\\-]*$/

// The entries of a never-ban list written with blanks or commas.
export const addressEntries = (text) =>
  String(text ?? '')
    .split(/[\s,]+/)
    .filter(Boolean)

// The jail file's lines without the backend line, which the script adds on
// the server when it has no auth log to read. Throws on invalid settings.
export function jailLines(ports, settings) {
  const ignore = [...ALWAYS_IGNORED, ...addressEntries(settings.ignoreIp)].join(' ')
  if (!ADDRESS_LIST.test(ignore)) throw new Error('Invalid IP address list')
  const findtime = String(settings.findtime ?? '').trim()
  const bantime = String(settings.bantime ?? '').trim()
  if (!TIME.test(findtime) || !TIME.test(bantime)) throw new Error('Invalid time (use e.g. 10m, 1h, 1d)')
  // An empty field must not turn into one failed login that bans.
  const retryText = String(settings.maxretry ?? '').trim()
  const retries = Number(retryText)
  if (!/^\d+$/.test(retryText) || retries < 1) throw new Error('Max failed logins must be a whole number of at least 1')
  const portList = ports.map((p) => String(unquoted.int(p, { min: 1, max: 65535 }))).join(',')
  return [
    '[sshd]',
    'enabled  = true',
    `port     = ${portList}`,
    `maxretry = ${retries}`,
    `findtime = ${findtime}`,
    `bantime  = ${bantime}`,
    `ignoreip = ${ignore}`,
  ]
}

// installCommand and serviceCommand: shell text from the session. The jail is
// polled for, with a bound, since fail2ban starts its jails after it answers.
export function fail2banScript(installCommand, serviceCommand, ports, settings) {
  const jail = unquoted.word(jailLines(ports, settings).join('\\n'), JAIL_TEXT)
  return sh.join([
    REPLACE_FILE,
    sh`command -v fail2ban-client >/dev/null 2>&1 || { ${installCommand}; } || exit 1`,
    sh`mkdir -p /etc/fail2ban/jail.d`,
    // The journal backend only where no auth log is; the file in one replace.
    sh`{ printf '${jail}\\n'; if [ ! -f /var/log/auth.log ] && [ ! -f /var/log/secure ] && command -v journalctl >/dev/null 2>&1; then echo 'backend  = systemd'; fi; } | ${replaceFile('/etc/fail2ban/jail.d/tolvanrik-sshd.conf', { mode: '644' })} || exit 1`,
    sh`{ ${serviceCommand}; } || exit 1`,
    sh`i=0; until fail2ban-client status sshd >/dev/null 2>&1 || [ $i -ge 30 ]; do sleep 1; i=$((i + 1)); done`,
    sh`fail2ban-client status sshd`,
  ])
}

// What the dialog gives the script for this session's system.
export function fail2banCommands(session) {
  const install = session.installCmd(['fail2ban'])
  const installCommand = session.isRhel
    ? sh`${install} || { ${session.installCmd(['epel-release'])} && ${install}; }`
    : install
  const serviceCommand = sh`${session.serviceCmd('fail2ban', 'enable')} >/dev/null 2>&1; ${session.serviceCmd('fail2ban', 'restart')}`
  return { installCommand, serviceCommand }
}

// A stop that fails is reported; the boot switch is best effort.
export function disableFail2banCmd(session) {
  return sh`${session.serviceCmd('fail2ban', 'stop')} || { echo "Could not stop fail2ban" >&2; exit 1; }; ${session.serviceCmd('fail2ban', 'disable')} >/dev/null 2>&1; true`
}

// Plain text, like the status probe, so that the script checks take it from
// scriptSamples() with its marker explained.
export const loadJailCmd =
  'fail2ban-client status sshd 2>&1; echo ==conf; cat /etc/fail2ban/jail.d/tolvanrik-sshd.conf 2>/dev/null; true'

export const unbanCmd = (address) => sh`fail2ban-client set sshd unbanip ${address}`

const after = (text, label) => {
  const line = lines(text).find((l) => l.includes(label))
  return line === undefined ? '' : line.slice(line.indexOf(label) + label.length).trim()
}

export function parseJailStatus(text) {
  return {
    failed: number(after(text, 'Currently failed:')),
    totalFailed: number(after(text, 'Total failed:')),
    banned: number(after(text, 'Currently banned:')),
    totalBanned: number(after(text, 'Total banned:')),
    ips: addressEntries(after(text, 'Banned IP list:').replaceAll(',', ' ')),
  }
}

const keyValue = (text, key) => {
  const pattern = new RegExp(`^\\s*${key}\\s*=\\s*(.*)$`)
  for (const line of lines(text)) {
    const match = pattern.exec(line)
    if (match) return match[1].trim()
  }
  return undefined
}

export function parseJailFile(text) {
  const parsed = {}
  const maxretry = keyValue(text, 'maxretry')
  if (maxretry !== undefined) parsed.maxretry = number(maxretry)
  for (const key of ['findtime', 'bantime']) {
    const value = keyValue(text, key)
    if (value !== undefined) parsed[key] = value
  }
  const ignore = keyValue(text, 'ignoreip')
  if (ignore !== undefined) {
    parsed.ignoreIp = addressEntries(ignore)
      .filter((entry) => !ALWAYS_IGNORED.includes(entry))
      .join(' ')
  }
  return parsed
}

// The load command's output: the jail's status (none without an sshd jail)
// and the jail file's text.
export function splitJailLoad(output) {
  const at = output.indexOf('==conf')
  const statusText = at === -1 ? output : output.slice(0, at)
  const file = at === -1 ? '' : output.slice(at + '==conf'.length).replace(/^\n/, '')
  return { status: statusText.includes('Currently banned') ? parseJailStatus(statusText) : null, file }
}

export function scriptSamples() {
  const session = {
    isRhel: false,
    installCmd: (p) => sh`apt-get install -y ${p}`,
    serviceCmd: (name, action) =>
      sh`systemctl ${unquoted.keyword(action, ['enable', 'restart', 'stop', 'disable'])} ${name}`,
  }
  const rhel = { ...session, isRhel: true }
  const settings = { ...JAIL_DEFAULTS, ignoreIp: '203.0.113.7 10.0.0.0/8' }
  const debian = fail2banCommands(session)
  const redHat = fail2banCommands(rhel)
  return [
    { name: 'enable', script: fail2banScript(debian.installCommand, debian.serviceCommand, [22, 2222], settings) },
    {
      name: 'enable on dnf',
      script: fail2banScript(redHat.installCommand, redHat.serviceCommand, [22], JAIL_DEFAULTS),
    },
    { name: 'disable', script: disableFail2banCmd(session) },
    { name: 'unban', script: unbanCmd('203.0.113.7') },
    { name: 'load the jail', script: loadJailCmd, exclude: [MARKER_FINDING] },
  ]
}
