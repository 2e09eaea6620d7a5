// Package updates: listing, reading the listing, installing, and switching
// automatic security updates on or off, for each package manager.
import { sh, unquoted } from '../../shell.js'
import { REPLACE_FILE, replaceFile, withReplaceFile } from '../../session/replaceFile.js'
import { nonEmptyLines } from '../../parsing.js'

export const PACKAGE_MANAGERS = ['apt', 'dnf', 'yum', 'zypper', 'apk', 'pacman']

const NO_MANAGER = sh.script("echo 'No supported package manager' >&2; exit 1")

export function listUpdatesCmd(pkg, refresh = false) {
  switch (pkg) {
    case 'apt':
      return sh`${refresh ? sh`apt-get update -qq >/dev/null 2>&1; ` : sh``}apt list --upgradable 2>/dev/null | tail -n +2`
    case 'dnf':
    case 'yum':
      return sh`${unquoted.keyword(pkg, ['dnf', 'yum'])} -q ${refresh ? sh`--refresh ` : sh``}check-update 2>/dev/null; true`
    case 'zypper':
      return sh`${refresh ? sh`zypper -q refresh >/dev/null 2>&1; ` : sh``}zypper -q list-updates 2>/dev/null; true`
    case 'apk':
      return sh`${refresh ? sh`apk update -q >/dev/null 2>&1; ` : sh``}apk -u list 2>/dev/null`
    case 'pacman':
      return sh`if command -v checkupdates >/dev/null 2>&1; then checkupdates; else pacman -Qu; fi; true`
    default:
      return NO_MANAGER
  }
}

const APT_LINE = /^([^/\s]+)\/(\S+)\s+(\S+)\s+(\S+)\s+\[upgradable from: ([^\]]+)\]/
const APK_LINE = /^(\S+)\s+\S+\s+\{.*\[upgradable from: (\S+)\]/
const PACMAN_LINE = /^(\S+)\s+(\S+)\s+->\s+(\S+)/

function updateEntry(pkg, line) {
  let match
  switch (pkg) {
    case 'apt':
      if (!(match = APT_LINE.exec(line))) return null
      return {
        name: match[1],
        arch: match[4],
        repo: match[2],
        from: match[5],
        to: match[3],
        security: /securi/i.test(match[2]),
      }
    case 'dnf':
    case 'yum': {
      const parts = line.split(/\s+/)
      if (parts.length !== 3 || !parts[0].includes('.') || /^(Obsoleting|Last)/.test(line)) return null
      const dot = parts[0].lastIndexOf('.')
      return {
        name: parts[0].slice(0, dot),
        arch: parts[0].slice(dot + 1),
        repo: parts[2],
        from: '',
        to: parts[1],
        security: false,
      }
    }
    case 'zypper': {
      if (!line.startsWith('v ')) return null
      const parts = line.split('|').map((part) => part.trim())
      return {
        name: parts[2] ?? '',
        arch: parts[5] ?? '',
        repo: parts[1] ?? '',
        from: parts[3] ?? '',
        to: parts[4] ?? '',
        security: false,
      }
    }
    case 'apk':
      if (!(match = APK_LINE.exec(line))) return null
      return { name: match[1], arch: '', repo: '', from: match[2], to: match[1], security: false }
    case 'pacman':
      if (!(match = PACMAN_LINE.exec(line))) return null
      return { name: match[1], arch: '', repo: '', from: match[2], to: match[3], security: false }
    default:
      return null
  }
}

// Packages of one name for two architectures (glibc.i686 and glibc.x86_64)
// are two rows.
export const updateKey = (entry) => `${entry.name}.${entry.arch ?? ''}`

// One UpdateEntry per line the package manager's rules recognise, in order.
export function parseUpdates(pkg, output) {
  return nonEmptyLines(output)
    .map((line) => updateEntry(pkg, line))
    .filter(Boolean)
}

const UPGRADE = {
  apt: {
    all: sh.script(
      'export DEBIAN_FRONTEND=noninteractive; apt-get update && apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade --with-new-pkgs',
    ),
    security: sh.script('apt-get update && unattended-upgrade -v'),
  },
  dnf: { all: sh.script('dnf -y upgrade --refresh'), security: sh.script('dnf -y upgrade --refresh --security') },
  yum: { all: sh.script('yum -y update'), security: sh.script('yum -y update --security') },
  zypper: {
    all: sh.script('zypper -n refresh && zypper -n update'),
    security: sh.script('zypper -n refresh && zypper -n patch --category security'),
  },
  apk: { all: sh.script('apk update && apk upgrade'), security: null },
  pacman: { all: sh.script('pacman -Syu --noconfirm'), security: null },
}

export function upgradeCmd(pkg, securityOnly = false) {
  const forms = Object.hasOwn(UPGRADE, pkg) ? UPGRADE[pkg] : null
  return (securityOnly ? forms?.security : forms?.all) ?? NO_MANAGER
}

export function securityOnlySupported(pkg, tools) {
  if (pkg === 'dnf' || pkg === 'yum' || pkg === 'zypper') return true
  return pkg === 'apt' && new Set(tools ?? []).has('unattended-upgrade')
}

// Whether a reboot is pending after an upgrade: prints "yes" when it is.
export const REBOOT_CHECK_COMMAND = sh.script(
  '[ -f /var/run/reboot-required ] && echo yes || { command -v needs-restarting >/dev/null 2>&1 && ! needs-restarting -r >/dev/null 2>&1 && echo yes; } || true',
)

export const INDEX_MAX_AGE_MS = 86_400_000

// The package index is refreshed on opening only when it is known to be
// older than a day.
export const indexNeedsRefresh = (checkedAt, now = Date.now()) =>
  checkedAt !== null && checkedAt !== undefined && now - checkedAt > INDEX_MAX_AGE_MS

export function filterUpdates(list, filter) {
  const needle = String(filter ?? '').toLowerCase()
  return needle ? list.filter((entry) => entry.name.toLowerCase().includes(needle)) : list
}

export const securityCount = (list) => list.filter((entry) => entry.security).length

function aptAutoUpdates(enable) {
  const v = unquoted.keyword(enable ? '1' : '0', ['0', '1'])
  return sh.join(
    [
      REPLACE_FILE,
      sh`export DEBIAN_FRONTEND=noninteractive`,
      enable &&
        sh`dpkg -s unattended-upgrades >/dev/null 2>&1 || { apt-get update && apt-get install -y unattended-upgrades; } || exit 1`,
      // A failed write must not be reported as switched.
      sh`printf 'APT::Periodic::Update-Package-Lists "${v}";\\nAPT::Periodic::Unattended-Upgrade "${v}";\\n' | ${replaceFile('/etc/apt/apt.conf.d/20auto-upgrades', { mode: '644' })} || { echo "Could not write /etc/apt/apt.conf.d/20auto-upgrades" >&2; exit 1; }`,
      enable && sh`systemctl enable --now apt-daily.timer apt-daily-upgrade.timer >/dev/null 2>&1 || true`,
      enable ? sh`echo "Automatic security updates enabled"` : sh`echo "Automatic security updates disabled"`,
    ].filter(Boolean),
  )
}

// Each change of automatic.conf replaces it whole (replace_file).
const DNF_AUTO_ENABLE = withReplaceFile(
  sh.script(
    [
      '',
      'rpm -q dnf-automatic >/dev/null 2>&1 || rpm -q dnf5-plugin-automatic >/dev/null 2>&1 || dnf install -y dnf-automatic || dnf install -y dnf5-plugin-automatic || exit 1',
      'F=/etc/dnf/automatic.conf',
      'fail() { echo "Could not write $F" >&2; exit 1; }',
      '[ -f "$F" ] || : > "$F" || fail',
      'grep -q \'^\\[commands\\]\' "$F" || printf \'\\n[commands]\\n\' >> "$F" || fail',
      'set_kv() { if grep -qE "^[[:space:]]*$1[[:space:]]*=" "$F"; then replace_file -- "$F" sed -E "s|^[[:space:]]*$1[[:space:]]*=.*|$1 = $2|" "$F"; else replace_file -- "$F" sed "/^\\[commands\\]/a $1 = $2" "$F"; fi; }',
      'set_kv upgrade_type security || fail',
      'set_kv apply_updates yes || fail',
      'if systemctl cat dnf-automatic-install.timer >/dev/null 2>&1; then systemctl enable --now dnf-automatic-install.timer; else systemctl enable --now dnf-automatic.timer; fi || exit 1',
      'echo "Automatic security updates enabled"',
    ].join('\n'),
  ),
)

const DNF_AUTO_DISABLE = sh.script(
  'systemctl disable --now dnf-automatic-install.timer dnf-automatic.timer 2>/dev/null; echo "Automatic updates disabled"; true',
)

export function autoUpdatesScript(pkg, enable) {
  if (pkg === 'apt') return aptAutoUpdates(Boolean(enable))
  if (pkg === 'dnf') return enable ? DNF_AUTO_ENABLE : DNF_AUTO_DISABLE
  return sh.script("echo 'Automatic updates are only supported on apt and dnf systems' >&2; exit 1")
}

export function scriptSamples() {
  const samples = []
  for (const pkg of [...PACKAGE_MANAGERS, null]) {
    samples.push({ name: `list ${pkg}`, script: listUpdatesCmd(pkg, false) })
    samples.push({ name: `list ${pkg} refreshed`, script: listUpdatesCmd(pkg, true) })
    samples.push({ name: `upgrade ${pkg}`, script: upgradeCmd(pkg, false) })
    samples.push({ name: `upgrade ${pkg} security`, script: upgradeCmd(pkg, true) })
  }
  for (const pkg of ['apt', 'dnf', 'yum']) {
    samples.push({ name: `auto updates ${pkg} on`, script: autoUpdatesScript(pkg, true) })
    samples.push({ name: `auto updates ${pkg} off`, script: autoUpdatesScript(pkg, false) })
  }
  return samples
}
