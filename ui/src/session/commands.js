// Package and service commands for the detected system. Package names and
// service names are values like any other: they reach the command line only
// through the sh template.
import { sh, unquoted } from '../shell.js'

const NO_PACKAGE_MANAGER = sh`echo "No supported package manager found" >&2; exit 1`

const INSTALL = {
  apt: (p) => sh`export DEBIAN_FRONTEND=noninteractive; apt-get update && apt-get install -y ${p}`,
  dnf: (p) => sh`dnf install -y ${p}`,
  yum: (p) => sh`yum install -y ${p}`,
  zypper: (p) => sh`zypper --non-interactive install ${p}`,
  apk: (p) => sh`apk add ${p}`,
  pacman: (p) => sh`pacman -Sy --noconfirm ${p}`,
}

// Removing, never purging: a purge deletes what a package leaves on removal
// (a web server's logs, enabled sites and edited configuration, a database's
// data). Purge is switched off explicitly, as apt's configuration may turn a
// removal into one; pacman's -n would delete changed configuration files.
const APT_KEEP = sh`-o APT::Get::Purge=false`
const REMOVE = {
  apt: (p) =>
    sh`export DEBIAN_FRONTEND=noninteractive; apt-get ${APT_KEEP} remove -y ${p} && apt-get ${APT_KEEP} autoremove -y`,
  dnf: (p) => sh`dnf remove -y ${p}`,
  yum: (p) => sh`yum remove -y ${p}`,
  zypper: (p) => sh`zypper --non-interactive remove ${p}`,
  apk: (p) => sh`apk del ${p}`,
  pacman: (p) => sh`pacman -Rs --noconfirm ${p}`,
}

// A package name can never be read as an option by the package manager.
const packageWord = (name) => unquoted.word(name, /^[A-Za-z0-9][A-Za-z0-9.+_:-]*$/)

function packageCommand(table, pkg, packages) {
  const compose = table[pkg]
  return compose ? compose(packages.map(packageWord)) : NO_PACKAGE_MANAGER
}

export const installCommand = (pkg, packages) => packageCommand(INSTALL, pkg, packages)
export const removeCommand = (pkg, packages) => packageCommand(REMOVE, pkg, packages)

export const SERVICE_ACTIONS = ['start', 'stop', 'restart', 'reload', 'enable', 'disable', 'status', 'unmask']

// Boot-time switches of the init systems without systemd, for enable and disable.
const BOOT_SWITCH = {
  enable: { updateRcd: sh.script('defaults'), chkconfig: sh.script('on'), rcUpdate: sh.script('add') },
  disable: { updateRcd: sh.script('remove'), chkconfig: sh.script('off'), rcUpdate: sh.script('del') },
}

export function serviceCommand(systemd, name, action) {
  const verb = unquoted.keyword(action, SERVICE_ACTIONS)
  if (systemd) return sh`systemctl ${verb} ${name}`
  const boot = BOOT_SWITCH[action]
  if (boot) {
    return sh`if command -v update-rc.d >/dev/null; then update-rc.d ${name} ${boot.updateRcd}; elif command -v chkconfig >/dev/null; then chkconfig ${name} ${boot.chkconfig}; elif command -v rc-update >/dev/null; then rc-update ${boot.rcUpdate} ${name}; fi`
  }
  return sh`service ${name} ${verb}`
}

export function serviceStatusSnippet(systemd, name) {
  if (systemd) {
    return sh`printf '%s|%s' "$(systemctl is-active ${name} 2>/dev/null)" "$(systemctl is-enabled ${name} 2>/dev/null)"`
  }
  return sh`if service ${name} status >/dev/null 2>&1; then printf 'active|unknown'; else printf 'inactive|unknown'; fi`
}

export const scriptSamples = () => [
  ...['apt', 'dnf', 'yum', 'zypper', 'apk', 'pacman', null].flatMap((pkg) => [
    installCommand(pkg, ['nginx', 'php8.2-fpm']),
    removeCommand(pkg, ['nginx']),
  ]),
  ...[true, false].flatMap((systemd) => [
    ...SERVICE_ACTIONS.map((action) => serviceCommand(systemd, "it's.service", action)),
    serviceStatusSnippet(systemd, 'nginx'),
  ]),
]
