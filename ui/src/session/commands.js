// Package and service commands for the detected system. Package names come
// from the pages' own fixed lists and are inserted as they are; service names
// are quoted.
import { shellQuote } from '../utils.js'

const NO_PACKAGE_MANAGER = 'echo "No supported package manager found" >&2; exit 1'

const INSTALL = {
  apt: (p) => `export DEBIAN_FRONTEND=noninteractive; apt-get update && apt-get install -y ${p}`,
  dnf: (p) => `dnf install -y ${p}`,
  yum: (p) => `yum install -y ${p}`,
  zypper: (p) => `zypper --non-interactive install ${p}`,
  apk: (p) => `apk add ${p}`,
  pacman: (p) => `pacman -Sy --noconfirm ${p}`,
}

const REMOVE = {
  apt: (p) => `export DEBIAN_FRONTEND=noninteractive; apt-get purge -y ${p} && apt-get autoremove -y`,
  dnf: (p) => `dnf remove -y ${p}`,
  yum: (p) => `yum remove -y ${p}`,
  zypper: (p) => `zypper --non-interactive remove ${p}`,
  apk: (p) => `apk del ${p}`,
  pacman: (p) => `pacman -Rns --noconfirm ${p}`,
}

function packageCommand(table, pkg, packages) {
  const compose = table[pkg]
  return compose ? compose(packages.join(' ')) : NO_PACKAGE_MANAGER
}

export const installCommand = (pkg, packages) => packageCommand(INSTALL, pkg, packages)
export const removeCommand = (pkg, packages) => packageCommand(REMOVE, pkg, packages)

// Boot-time switches of the init systems without systemd, for enable and disable.
const BOOT_SWITCH = {
  enable: { updateRcd: 'defaults', chkconfig: 'on', rcUpdate: 'add' },
  disable: { updateRcd: 'remove', chkconfig: 'off', rcUpdate: 'del' },
}

export function serviceCommand(systemd, name, action) {
  const n = shellQuote(name)
  if (systemd) return `systemctl ${action} ${n}`
  const boot = BOOT_SWITCH[action]
  if (boot) {
    return (
      `if command -v update-rc.d >/dev/null; then update-rc.d ${n} ${boot.updateRcd}; ` +
      `elif command -v chkconfig >/dev/null; then chkconfig ${n} ${boot.chkconfig}; ` +
      `elif command -v rc-update >/dev/null; then rc-update ${boot.rcUpdate} ${n}; fi`
    )
  }
  return `service ${n} ${action}`
}

export function serviceStatusSnippet(systemd, name) {
  const n = shellQuote(name)
  if (systemd) {
    return `printf '%s|%s' "$(systemctl is-active ${n} 2>/dev/null)" "$(systemctl is-enabled ${n} 2>/dev/null)"`
  }
  return `if service ${n} status >/dev/null 2>&1; then printf 'active|unknown'; else printf 'inactive|unknown'; fi`
}
