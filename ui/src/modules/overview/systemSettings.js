// Host name, time zone and time sync, swap file and swappiness. Every file
// they write is replaced whole (replace_file), never cut short in place.
import { sh, unquoted } from '../../shell.js'
import { REPLACE_FILE, replaceFile } from '../../session/replaceFile.js'

const HOSTNAME =
  /^(?=.{1,253}$)[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/

export const isValidHostname = (name) => typeof name === 'string' && HOSTNAME.test(name)

// The name goes into a sed replacement unquoted: only a valid host name may.
export function hostnameScript(name, updateHosts) {
  const hostName = unquoted.word(name, HOSTNAME)
  const short = name.split('.')[0]
  const names = name.includes('.') ? sh`${hostName} ${unquoted.word(short, HOSTNAME)}` : hostName
  const namesText = String(names)
  return sh.join(
    [
      REPLACE_FILE,
      sh`set -e`,
      sh`if command -v hostnamectl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then hostnamectl set-hostname ${name}; else printf '%s\\n' ${name} | ${replaceFile('/etc/hostname', { mode: '644' })}; hostname ${name}; fi`,
      updateHosts &&
        sh`if grep -qE '^127\\.0\\.1\\.1[[:space:]]' /etc/hosts; then ${replaceFile('/etc/hosts', { command: sh`sed -E "s/^127\\.0\\.1\\.1[[:space:]].*/127.0.1.1\t${names}/" /etc/hosts` })}; else printf '127.0.1.1\\t%s\\n' ${namesText} >> /etc/hosts; fi`,
      sh`if [ -d /etc/cloud/cloud.cfg.d ]; then echo 'preserve_hostname: true' | ${replaceFile('/etc/cloud/cloud.cfg.d/99-tolvanrik-hostname.cfg', { mode: '644' })}; fi`,
      sh`hostname`,
    ].filter(Boolean),
  )
}

export const listTimezonesCmd = sh.script(
  "timedatectl list-timezones 2>/dev/null || (cd /usr/share/zoneinfo 2>/dev/null && find . -type f ! -path './posix/*' ! -path './right/*' | sed 's|^\\./||' | grep -E '^[A-Z][A-Za-z_]+(/[A-Za-z0-9_+-]+)+$|^UTC$' | sort)",
)

const ZONE = /^[A-Za-z0-9_+\-/]+$/

// The time service that timedatectl needs, installed only when installing it
// removes nothing: on Debian systemd-timesyncd conflicts with ntpsec, openntpd
// and chrony, and apt would otherwise replace the one the server has.
function timeServiceInstall(pkg) {
  if (pkg === 'apt') {
    return {
      svc: 'systemd-timesyncd',
      install: sh`DEBIAN_FRONTEND=noninteractive apt-get install -y --no-remove systemd-timesyncd >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-remove systemd-timesyncd; }`,
    }
  }
  if (pkg === 'dnf' || pkg === 'yum') {
    return {
      svc: 'chrony',
      install: sh`${unquoted.keyword(pkg, ['dnf', 'yum'])} install -y chrony && systemctl enable --now chronyd`,
    }
  }
  return { svc: 'chrony', install: sh`false` }
}

// ntp: true or false switches time sync, null or undefined leaves it.
export function timezoneScript(zone, ntp, pkg) {
  if (typeof zone !== 'string' || !ZONE.test(zone) || zone.startsWith('-')) throw new Error('Invalid timezone')
  const z = unquoted.word(zone, ZONE)
  const steps = [
    REPLACE_FILE,
    sh`if command -v timedatectl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then timedatectl set-timezone ${zone} || exit 1`,
    sh`else [ -f /usr/share/zoneinfo/${z} ] || { echo "Unknown timezone" >&2; exit 1; }; { ln -sf /usr/share/zoneinfo/${z} /etc/localtime && printf '%s\\n' ${zone} | ${replaceFile('/etc/timezone', { mode: '644' })}; } || { echo "Could not set the timezone" >&2; exit 1; }; fi`,
  ]
  if (ntp === true) {
    const { svc, install } = timeServiceInstall(pkg)
    steps.push(
      sh`if ! timedatectl set-ntp true 2>/dev/null; then { ${install} && timedatectl set-ntp true; } || { echo ${`Could not enable time sync (install ${svc})`} >&2; exit 1; }; fi`,
    )
  } else if (ntp === false) {
    steps.push(sh`timedatectl set-ntp false || { echo "Could not switch off time sync" >&2; exit 1; }`)
  }
  steps.push(sh`date`)
  if (ntp === true) {
    steps.push(
      sh`sleep 1; [ "$(timedatectl show -p NTP --value 2>/dev/null)" = yes ] || echo "Warning: time sync did not start (containers use the host's clock)"`,
    )
  }
  return sh.join(steps)
}

export const MAX_SWAP_MIB = 1024 * 1024

// /etc/fstab without its /swapfile line, replaced whole: a cut fstab is a
// server that does not boot.
const DROP_FSTAB_LINE = sh`{ ! [ -f /etc/fstab ] || ${replaceFile('/etc/fstab', { command: sh`sed '\\|^/swapfile[[:space:]]|d' /etc/fstab` })}; } || fail "Could not write /etc/fstab"`

const SWAPOFF_FAILED = 'swapoff failed (not enough free memory to move the swap contents back?)'
const SWAP_REFUSED = 'Could not enable the swap file (swap may not be allowed in containers)'

// The new file is made beside the old one and proved to switch on before the
// old one goes, so that a failed resize leaves the server with its swap. An
// active swap file cannot be renamed, so the proof switches it off again and
// it is switched on for good under its own name.
function makeSwapFile(sizeMiB) {
  const size = unquoted.int(sizeMiB, { min: 1, max: MAX_SWAP_MIB })
  return [
    sh`N=/swapfile.new`,
    sh`swapoff "$N" 2>/dev/null; rm -f "$N"`,
    sh`AV=$(df -Pk / | awk 'NR==2 {print $4}')`,
    // Beside the old file when there is room for both; else the old file
    // goes first, as long as the space it frees is enough.
    sh`OLD=0; [ ! -f "$F" ] || OLD=$(($(stat -c %s "$F") / 1048576))`,
    sh`if [ $((AV / 1024)) -le $((${size} + 512)) ]; then`,
    sh`  [ $((AV / 1024 + OLD)) -gt $((${size} + 512)) ] || fail ${`Not enough free disk space on / for a ${size} MiB swap file`}`,
    sh`  if grep -q "^$F " /proc/swaps; then swapoff "$F" || fail ${SWAPOFF_FAILED}; fi`,
    sh`  ${DROP_FSTAB_LINE}; rm -f "$F"`,
    sh`fi`,
    sh`if [ "$(stat -f -c %T / 2>/dev/null)" = btrfs ]; then truncate -s 0 "$N"; chattr +C "$N" 2>/dev/null; fi`,
    sh`mk() { chmod 600 "$N" && mkswap "$N" >/dev/null && swapon "$N" && swapoff "$N"; }`,
    sh`{ fallocate -l ${size}M "$N" 2>/dev/null && mk; } || { swapoff "$N" 2>/dev/null; rm -f "$N"; dd if=/dev/zero of="$N" bs=1M count=${size} status=none && mk; } || { swapoff "$N" 2>/dev/null; rm -f "$N"; fail ${SWAP_REFUSED}; }`,
    sh`if grep -q "^$F " /proc/swaps; then swapoff "$F" || { rm -f "$N"; fail ${SWAPOFF_FAILED}; }; fi`,
    sh`mv -f "$N" "$F" || fail ${SWAP_REFUSED}`,
    sh`swapon "$F" || fail ${SWAP_REFUSED}`,
    // The other lines as they were (a last line without its end gets one) and
    // the entry, in one replace.
    sh`L=; [ ! -e /etc/fstab ] || L=$(sed '\\|^/swapfile[[:space:]]|d' /etc/fstab) || fail "Could not read /etc/fstab"`,
    sh`{ [ -z "$L" ] || printf '%s\\n' "$L"; echo "$F none swap sw 0 0"; } | ${replaceFile('/etc/fstab', { mode: '644' })} || fail "Could not write /etc/fstab"`,
    sh`echo ${`Swap file of ${size} MiB enabled`}`,
  ]
}

const REMOVE_SWAP_FILE = [
  sh`if grep -q "^$F " /proc/swaps; then swapoff "$F" || fail ${SWAPOFF_FAILED}; fi`,
  sh`${DROP_FSTAB_LINE}`,
  sh`rm -f "$F"`,
  sh`echo "Swap file removed"`,
]

// sizeMiB: null or undefined keeps the swap file, 0 removes it, else its new
// size. swappiness: null or undefined leaves it, else 0 to 100. Only
// /swapfile is touched; other swap areas stay as they are.
export function swapScript(sizeMiB, swappiness) {
  const steps = [REPLACE_FILE, sh`fail() { echo "$*" >&2; exit 1; }`]
  if (sizeMiB !== null && sizeMiB !== undefined) {
    steps.push(sh`F=/swapfile`)
    const size = Number(String(unquoted.int(sizeMiB, { min: 0, max: MAX_SWAP_MIB })))
    steps.push(...(size > 0 ? makeSwapFile(size) : REMOVE_SWAP_FILE))
  }
  if (swappiness !== null && swappiness !== undefined) {
    const n = unquoted.int(swappiness, { min: 0, max: 100 })
    steps.push(
      sh`{ sysctl -w vm.swappiness=${n} >/dev/null 2>&1 || echo ${n} > /proc/sys/vm/swappiness; } || fail "Could not set swappiness"`,
      sh`if [ -d /etc/sysctl.d ]; then echo "vm.swappiness = ${n}" | ${replaceFile('/etc/sysctl.d/99-tolvanrik-swap.conf', { mode: '644' })} || fail "Could not write /etc/sysctl.d/99-tolvanrik-swap.conf"; fi`,
    )
  }
  steps.push(sh`true`)
  return sh.join(steps)
}

export function scriptSamples() {
  return [
    { name: 'hostname', script: hostnameScript('web1', false) },
    { name: 'hostname with hosts', script: hostnameScript('web1.example.com', true) },
    { name: 'timezone', script: timezoneScript('Europe/Berlin', null, 'apt') },
    { name: 'timezone ntp on apt', script: timezoneScript('UTC', true, 'apt') },
    { name: 'timezone ntp on dnf', script: timezoneScript('America/New_York', true, 'dnf') },
    { name: 'timezone ntp on other', script: timezoneScript('Etc/GMT+5', true, 'zypper') },
    { name: 'timezone ntp off', script: timezoneScript('Asia/Tokyo', false, 'apt') },
    { name: 'swappiness only', script: swapScript(null, 30) },
    { name: 'swap removed', script: swapScript(0, 60) },
    { name: 'swap resized', script: swapScript(2048, 60) },
    { name: 'swap resized alone', script: swapScript(512, null) },
  ]
}
