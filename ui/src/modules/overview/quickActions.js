// What the quick-actions panel shows and asks: the status rows, the action
// forms and the refusals that keep this app's own login working.
import { sh } from '../../shell.js'
import { formatBytes } from '../../utils.js'
import { sshEndpoint, sshPortsText } from './sshPorts.js'

const ANSI = /\x1b\[[0-9;?]*[A-Za-z]/g

// The message a failed script wrote last, or the last word of one that worked.
export function lastLine(output) {
  const text = String(output ?? '')
    .replace(ANSI, '')
    .trim()
  const last = text.split('\n').pop() ?? ''
  return last.trim().slice(0, 200)
}

export function rootLoginWord(value) {
  if (value === 'yes') return 'allowed'
  if (value === 'no') return 'blocked'
  if (value === 'prohibit-password' || value === 'without-password') return 'keys only'
  return value || '?'
}

const pad2 = (n) => String(n).padStart(2, '0')
const clock = (ms) => {
  const d = new Date(ms)
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
}
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`

function portRow(status, profilePort) {
  let sub = 'No firewall detected'
  if (status.sshSocket) sub = 'Socket-activated sshd'
  else if (status.firewall) sub = `Firewall: ${status.firewall}`
  const endpoint = sshEndpoint(profilePort, status.sshPorts)
  if (endpoint.forwarded) sub = `This app connects on ${endpoint.profilePort} (forwarded) · ${sub}`
  return { value: sshPortsText({ ...endpoint, forwarded: false }), mono: true, sub }
}

function loginRow(status) {
  const pw = status.passwordAuth
  let sub = 'Password logins unknown'
  if (pw === 'no') sub = 'Password logins off, keys only'
  else if (pw) sub = 'Password logins allowed'
  return { value: `Root login ${rootLoginWord(status.rootLogin)}`, sub, tone: pw === 'no' ? '' : 'warn' }
}

function powerRow(status) {
  if (status.scheduled) {
    const what = status.scheduled.mode === 'reboot' ? 'Reboot' : 'Shutdown'
    return { value: `${what} at ${clock(status.scheduled.at)}`, sub: 'Logged-in users are warned', tone: 'warn' }
  }
  if (status.rebootRequired) return { value: 'Reboot required', sub: 'To finish installing updates', tone: 'warn' }
  return { value: 'Running', sub: 'Reboot or shut down', tone: '' }
}

function updatesRow(status) {
  if (status.updatesPending && (status.updates === null || status.updates === undefined)) {
    return { value: 'Checking…', sub: 'Simulating an upgrade', tone: '', action: 'Check' }
  }
  const n = status.updates
  const security = status.securityUpdates ?? 0
  let value = `${n} pending`
  if (n === null || n === undefined) value = 'Not checked'
  else if (n === 0) value = 'Up to date'
  let sub = 'Package index not refreshed yet'
  if (security > 0) sub = plural(security, 'security update', 'security updates')
  else if (status.updatesCheckedAt) sub = `Checked ${new Date(status.updatesCheckedAt).toLocaleDateString()}`
  return { value, sub, tone: security > 0 ? 'danger' : '', action: n > 0 ? 'Review' : 'Check' }
}

const AUTO = {
  on: { value: 'On', sub: 'Security updates install daily', tone: '', action: 'Turn off' },
  off: { value: 'Off', sub: 'Security updates are manual', tone: 'warn', action: 'Turn on' },
  missing: { value: 'Off', sub: 'Not installed', tone: 'warn', action: 'Turn on' },
  unsupported: { value: 'Not available', sub: 'Needs apt or dnf', tone: '', action: 'Turn on', disabled: true },
}

function fail2banRow(status) {
  const state = status.fail2ban
  if (state === 'on') {
    const banned = status.banned ?? 0
    return { value: 'Active', sub: `${banned} ${banned === 1 ? 'IP' : 'IPs'} banned`, tone: '', action: 'Manage' }
  }
  return {
    value: state === 'off' ? 'Stopped' : 'Not installed',
    sub: 'Bans IPs that fail SSH logins',
    tone: 'warn',
    action: state === 'missing' ? 'Set up' : 'Manage',
  }
}

function timeRow(status) {
  let sub = 'Time sync unknown'
  if (status.ntp === 'yes') sub = status.ntpSynced === false ? 'NTP on, clock not synced' : 'Clock synced with NTP'
  else if (status.ntp === 'no') sub = 'NTP off'
  const warn = status.ntpSynced === false || status.ntp === 'no'
  return { value: status.timezone || 'Unknown', sub, tone: warn ? 'warn' : '' }
}

export const swapTotal = (status) => status.swap.reduce((sum, area) => sum + (area.size || 0), 0)

function swapRow(status) {
  const total = swapTotal(status)
  const sub = status.swappiness === null ? 'Swappiness unknown' : `Swappiness ${status.swappiness}`
  return { value: total > 0 ? formatBytes(total) : 'Off', sub, tone: '' }
}

// The ten rows, each with the name of what its button does. profilePort:
// the port this app connects on, named beside sshd's when they differ.
export function statusRows(status, hostname, profilePort = 22) {
  const auto = AUTO[status.autoUpdates] ?? AUTO.off
  const rows = [
    {
      id: 'port',
      icon: 'server-cog',
      label: 'SSH port',
      ...portRow(status, profilePort),
      action: 'Change',
      run: 'port',
    },
    { id: 'login', icon: 'key-round', label: 'SSH login', ...loginRow(status), action: 'Change', run: 'login' },
    { id: 'power', icon: 'power', label: 'Power', ...powerRow(status), action: 'Reboot…', run: 'power' },
    { id: 'updates', icon: 'cloud-download', label: 'Package updates', ...updatesRow(status), run: 'updates' },
    { id: 'auto', icon: 'shield-check', label: 'Automatic updates', ...auto, run: 'auto' },
    { id: 'f2b', icon: 'shield-alert', label: 'Fail2ban', ...fail2banRow(status), run: 'fail2ban' },
    {
      id: 'host',
      icon: 'tag',
      label: 'Hostname',
      value: hostname || 'Unknown',
      mono: true,
      sub: 'Shown in prompts and logs',
      action: 'Rename',
      run: 'host',
    },
    { id: 'tz', icon: 'clock', label: 'Time zone', ...timeRow(status), action: 'Change', run: 'tz' },
    { id: 'swap', icon: 'hard-drive', label: 'Swap', ...swapRow(status), action: 'Configure', run: 'swap' },
    {
      id: 'clean',
      icon: 'brush',
      label: 'Disk cleanup',
      value: 'Caches, logs, old packages',
      sub: 'Shows sizes before deleting',
      action: 'Scan…',
      run: 'cleanup',
    },
  ]
  return rows.map((row) => ({ mono: false, tone: '', disabled: false, ...row }))
}

// A change of sshd's configuration cut off before it was proven, or one
// still running (from another tab or another program of this app).
export function sshChangeNotice(status) {
  if (status.sshChange === 'running') {
    return { tone: 'info', text: 'A change of sshd or the firewall is running on this server right now.' }
  }
  if (status.sshChange !== 'unfinished') return null
  return {
    tone: 'danger',
    text: 'A change of the SSH configuration was cut off before it was proven to work: sshd may not listen where it should after its next restart. Restore the configuration saved before it.',
    action: 'Restore',
  }
}

export const needsRootWarning = (username) =>
  ` These actions need root. Log in as root, or give ${username} sudo rights. If sudo asks for a password, add it under Edit server. `

// The login-security form.
export function loginFields(status) {
  const current = status.rootLogin === 'yes' || status.rootLogin === 'no' ? status.rootLogin : 'prohibit-password'
  return [
    {
      key: 'root',
      label: 'Root login',
      type: 'select',
      value: current,
      options: [
        { value: 'yes', label: 'Allowed (password or key)' },
        { value: 'prohibit-password', label: 'Keys only (prohibit-password)' },
        { value: 'no', label: 'Blocked' },
      ],
    },
    {
      key: 'pw',
      label: 'Allow password logins (all users)',
      type: 'checkbox',
      value: status.passwordAuth !== 'no',
      hint: 'Turning this off allows SSH keys only. Every user who logs in with a password will be locked out.',
    },
  ]
}

export const LOGIN_MESSAGE =
  'Settings are written to the top of sshd_config, checked with sshd -t and rolled back automatically if this app can no longer log in.'

// Why a login change would lock this app out, or '' when it would not.
export function loginRefusal(profile, root, allowPasswords) {
  if (!allowPasswords && profile.authMethod === 'password') {
    return 'This app logs in to the server with a password. Switch this server to SSH key login first (Edit server), then disable passwords.'
  }
  if (
    profile.username === 'root' &&
    (root === 'no' || (root === 'prohibit-password' && profile.authMethod === 'password'))
  ) {
    return 'This app logs in as root with these credentials. That would lock it out. Log in as a sudo user (or with a key) first.'
  }
  return ''
}

export const AUTHORIZED_KEYS_CHECK = sh.script('if [ -s "$HOME/.ssh/authorized_keys" ]; then echo yes; fi; true')

export const noKeysMessage = (username) =>
  `${username} has no ~/.ssh/authorized_keys file. If the key this app uses is configured elsewhere (AuthorizedKeysFile, certificates) you can continue. Otherwise you will be locked out.`

// The time-sync switch is offered where timedatectl can switch it (a time
// service exists), and changes it only when the user changed it.
export const ntpOffered = (status, systemd) =>
  status.tools.has('timedatectl') && Boolean(systemd) && status.canNtp !== false

export function ntpChoice(status, offered, wanted) {
  if (!offered || typeof wanted !== 'boolean') return null
  return wanted === (status.ntp !== 'no') ? null : wanted
}

// Time zones: the listed ones, with the current one first when missing.
export function timezoneChoices(output, current) {
  const zones = String(output ?? '')
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean)
  // The form presets the current zone, or UTC when there is none: the
  // preset must be among the choices.
  const preset = current || 'UTC'
  if (!zones.includes(preset)) zones.unshift(preset)
  return zones
}

const SWAP_SIZES = [512, 1024, 2048, 4096, 8192, 16384]
const sizeLabel = (mib) => (mib >= 1024 ? `${mib / 1024} GB` : `${mib} MB`)

export function swapFields(status) {
  const file = status.swap.find((area) => area.name === '/swapfile')
  const options = [{ value: 'keep', label: `Keep current (${file ? formatBytes(file.size) : 'none'})` }]
  if (file) options.push({ value: '0', label: 'Remove the swap file' })
  for (const mib of SWAP_SIZES) options.push({ value: String(mib), label: sizeLabel(mib) })
  return [
    { key: 'size', label: 'Size of /swapfile', type: 'select', value: 'keep', options },
    {
      key: 'swappiness',
      label: 'Swappiness (0–100)',
      type: 'number',
      value: String(status.swappiness ?? 60),
      hint: 'Lower = keep more in RAM. 10–30 suits most servers; the kernel default is 60.',
    },
  ]
}

export function swapMessage(status) {
  const others = status.swap.filter((area) => area.name !== '/swapfile')
  if (!others.length) return undefined
  return `Other swap is active and is left untouched: ${others.map((a) => `${a.name} (${formatBytes(a.size)})`).join(', ')}.`
}

// The swappiness typed, as a whole number from 0 to 100, else null.
export function parseSwappiness(text) {
  const value = String(text ?? '').trim()
  if (!/^\d+$/.test(value)) return null
  const n = Number(value)
  return n <= 100 ? n : null
}

export function autoUpdatesQuestion(status, pkg) {
  if (status.autoUpdates === 'on') {
    return {
      enable: false,
      title: 'Disable automatic updates?',
      message: 'Security updates will no longer be installed automatically.',
      confirmText: 'Disable',
      danger: true,
    }
  }
  const tool = pkg === 'apt' ? 'unattended-upgrades' : 'dnf-automatic'
  const install = status.autoUpdates === 'missing' ? ' (the package is installed first)' : ''
  return {
    enable: true,
    title: 'Enable automatic security updates?',
    message: `${tool} installs security updates daily${install}. Reboots are never done automatically.`,
    confirmText: 'Enable',
    danger: false,
  }
}
