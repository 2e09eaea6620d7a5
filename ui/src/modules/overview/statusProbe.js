// The status probe: one script that reports what the maintenance actions
// show and act on, and its parser into a ServerStatus record.
import { number, sections, section } from '../../parsing.js'
import { LOCK_HELD_TEST } from './accessLock.js'
import { SSH_PROBE_LINES, sshSettings } from './sshPorts.js'
import { UNFINISHED_PATH } from './sshdScripts.js'

// A change of sshd's configuration that was cut off before it was proven
// (its marker stays), or one still running (it holds the access lock);
// commented Port lines without a ports block are one cut off before the
// marker existed. The marker's words are the ports that change opened.
const SSH_CHANGE_LINES = [
  'echo ==sshchange',
  `if [ -f ${UNFINISHED_PATH} ] || { grep -qs '^# (tolvanrik) ' /etc/ssh/sshd_config /etc/ssh/sshd_config.d/*.conf && ! grep -qs '^# BEGIN tolvanrik ports$' /etc/ssh/sshd_config; }; then`,
  `  if ${LOCK_HELD_TEST}; then echo running; else echo unfinished; cat ${UNFINISHED_PATH} 2>/dev/null; fi`,
  'fi',
]

// Meant for root (through sudo); as a plain user the daemon's effective
// settings are missing and the parser falls back to the configuration files.
// A plain text rather than shell text, so that the script checks take it from
// scriptSamples() below, where its marker lines are explained. Tools answer
// in English whatever the server's language ("Status: active"). The pending
// updates are asked apart (updatesProbe): simulating an upgrade takes seconds,
// and the rest of the card need not wait for it.
export const statusProbe = [
  '',
  'export LC_ALL=C',
  ...SSH_PROBE_LINES,
  'echo ==sshsock; [ -d /run/systemd/system ] && systemctl is-active ssh.socket 2>/dev/null',
  ...SSH_CHANGE_LINES,
  "echo ==tz; timedatectl show -p Timezone --value 2>/dev/null || cat /etc/timezone 2>/dev/null || readlink /etc/localtime 2>/dev/null | sed 's|.*/zoneinfo/||'",
  'echo ==ntp; timedatectl show -p NTP --value 2>/dev/null; timedatectl show -p NTPSynchronized --value 2>/dev/null; timedatectl show -p CanNTP --value 2>/dev/null',
  "echo ==swap; swapon --show=NAME,SIZE,USED,TYPE --bytes --noheadings 2>/dev/null || tail -n +2 /proc/swaps 2>/dev/null | awk '{print $1, $3*1024, $4*1024, $2}'",
  'echo ==swappiness; cat /proc/sys/vm/swappiness 2>/dev/null',
  'echo ==reboot',
  'if [ -f /var/run/reboot-required ]; then echo yes; cat /var/run/reboot-required.pkgs 2>/dev/null',
  'elif command -v needs-restarting >/dev/null 2>&1; then needs-restarting -r >/dev/null 2>&1 || echo yes',
  'elif command -v rpm >/dev/null 2>&1 && rpm -q kernel >/dev/null 2>&1; then',
  '  K=$(rpm -q kernel --qf \'%{VERSION}-%{RELEASE}.%{ARCH}\\n\' 2>/dev/null | sort -V | tail -n 1); [ -n "$K" ] && [ "$K" != "$(uname -r)" ] && echo yes',
  'fi',
  'echo ==sched; cat /run/systemd/shutdown/scheduled 2>/dev/null',
  'echo ==auto',
  'if command -v apt-get >/dev/null 2>&1; then',
  '  if dpkg -s unattended-upgrades >/dev/null 2>&1; then echo "apt=$(apt-config dump APT::Periodic::Unattended-Upgrade 2>/dev/null | sed -n \'s/.*"\\(.*\\)".*/\\1/p\')"; else echo missing; fi',
  'elif command -v dnf >/dev/null 2>&1; then',
  '  echo "install=$(systemctl is-enabled dnf-automatic-install.timer 2>/dev/null)"',
  '  echo "timer=$(systemctl is-enabled dnf-automatic.timer 2>/dev/null)"',
  '  echo "apply=$(sed -n \'s/^[[:space:]]*apply_updates[[:space:]]*=[[:space:]]*//p\' /etc/dnf/automatic.conf 2>/dev/null)"',
  '  rpm -q dnf-automatic >/dev/null 2>&1 || rpm -q dnf5-plugin-automatic >/dev/null 2>&1 || echo missing',
  'else echo unsupported; fi',
  'echo ==fw',
  "if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q 'Status: active'; then echo ufw",
  'elif command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then echo firewalld',
  "elif command -v iptables >/dev/null 2>&1 && iptables -S INPUT 2>/dev/null | grep -qE '^-P INPUT (DROP|REJECT)|-j (DROP|REJECT)'; then echo iptables; fi",
  'echo ==selinux; getenforce 2>/dev/null',
  'echo ==f2b',
  'if command -v fail2ban-client >/dev/null 2>&1; then',
  "  if fail2ban-client ping >/dev/null 2>&1; then echo on; fail2ban-client status sshd 2>/dev/null | sed -n 's/.*Currently banned:[[:space:]]*//p'; else echo off; fi",
  'else echo missing; fi',
  'echo ==tools; for t in timedatectl hostnamectl fallocate mkswap swapon journalctl unattended-upgrade semanage; do command -v $t >/dev/null 2>&1 && echo $t; done',
  'true',
  '',
].join('\n')

// That section alone, for a test that reads it after every cut of a change.
export const sshChangeProbe = ['', ...SSH_CHANGE_LINES, 'true', ''].join('\n')

// The slow part of the probe: what an upgrade would install.
export const updatesProbe = [
  '',
  'export LC_ALL=C',
  'echo ==updates',
  'if command -v apt-get >/dev/null 2>&1; then',
  "  U=$(apt-get -s -o Debug::NoLocking=1 upgrade --with-new-pkgs 2>/dev/null | grep '^Inst ')",
  '  echo "$U" | grep -c .; echo "$U" | grep -ci securi; stat -c %Y /var/lib/apt/lists 2>/dev/null',
  'fi',
  'true',
  '',
].join('\n')

// The probe's output as a Map from section name to its trimmed, non-empty lines.
export const splitSections = (output) => sections(output, { marker: /^==(\w+)$/ })

// Only whole numbers count: "22abc" or "" is no number at all.
const integer = (text) => (/^\d+$/.test(String(text ?? '').trim()) ? Number(String(text).trim()) : null)

function autoUpdatesState(lines) {
  if (lines.includes('missing')) return 'missing'
  const values = new Map()
  for (const line of lines) {
    if (!line.includes('=')) continue
    const [key, value = ''] = line.split('=')
    values.set(key, value)
  }
  if (values.has('apt')) {
    const value = values.get('apt')
    return value !== '' && value !== '0' ? 'on' : 'off'
  }
  if (values.has('install')) {
    if (values.get('install') === 'enabled') return 'on'
    return values.get('timer') === 'enabled' && /yes|true|1/i.test(values.get('apply') ?? '') ? 'on' : 'off'
  }
  return 'unsupported'
}

function scheduledShutdown(lines) {
  const values = new Map()
  for (const line of lines) {
    const at = line.indexOf('=')
    if (at >= 0) values.set(line.slice(0, at), line.slice(at + 1))
  }
  const usec = values.get('USEC')
  if (!usec) return null
  return { mode: values.get('MODE') || 'reboot', at: Math.floor(number(usec) / 1000) }
}

const timesThousand = (value) => (value === null ? null : value * 1000)

const updateCounts = (updates) => ({
  updates: updates.length ? number(updates[0], null) : null,
  securityUpdates: updates.length >= 2 ? number(updates[1], null) : null,
  updatesCheckedAt: updates[2] ? timesThousand(number(updates[2], null)) : null,
})

// The output of updatesProbe as the three fields of ServerStatus it fills.
export const parseUpdateCounts = (output) => updateCounts(section(splitSections(output), 'updates'))

// Never fails: what is missing or malformed reads as empty or null.
export function parseStatus(output) {
  const map = splitSections(output)
  const get = (name) => section(map, name)

  const ssh = sshSettings(map)
  const change = get('sshchange')

  const ntp = get('ntp')
  const swap = get('swap').map((line) => {
    const [name = '', size, used, type = ''] = line.split(/\s+/)
    return { name, size: number(size), used: number(used), type }
  })
  const reboot = get('reboot')
  const updates = get('updates')
  const f2b = get('f2b')

  return {
    sshPorts: ssh.ports,
    rootLogin: ssh.rootLogin.toLowerCase(),
    passwordAuth: ssh.passwordAuth.toLowerCase(),
    sshSocket: get('sshsock')[0] === 'active',
    // '' (none), 'running' or 'unfinished', with the ports that change opened.
    sshChange: change[0] === 'running' || change[0] === 'unfinished' ? change[0] : '',
    sshChangeOpened: change
      .slice(1)
      .flatMap((line) => line.split(/\s+/))
      .map(Number)
      .filter((port) => port >= 1 && port <= 65535),
    timezone: get('tz')[0] ?? '',
    ntp: ntp[0] === 'yes' || ntp[0] === 'no' ? ntp[0] : '',
    ntpSynced: ntp[1] === 'yes' ? true : ntp[1] === 'no' ? false : null,
    // Whether timedatectl can switch time sync at all (a time service exists).
    canNtp: ntp[2] !== 'no',
    swap,
    swappiness: get('swappiness').length ? number(get('swappiness')[0], null) : null,
    rebootRequired: reboot[0] === 'yes',
    rebootPkgs: reboot.slice(1),
    scheduled: scheduledShutdown(get('sched')),
    ...updateCounts(updates),
    autoUpdates: autoUpdatesState(get('auto')),
    firewall: get('fw')[0] ?? '',
    selinux: get('selinux')[0] ?? '',
    fail2ban: f2b[0] ?? 'missing',
    banned: f2b.length >= 2 ? number(f2b[1], null) : null,
    tools: new Set(get('tools')),
  }
}

// "echo ==sshT" prints a section marker; shellcheck reads the "==" as a
// comparison written without [ ].
export const MARKER_FINDING = 'SC2284'

export const scriptSamples = () => [
  { name: 'statusProbe', script: statusProbe, exclude: [MARKER_FINDING] },
  { name: 'updatesProbe', script: updatesProbe, exclude: [MARKER_FINDING] },
]
