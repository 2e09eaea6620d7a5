import { describe, it, expect } from 'vitest'
import { installCommand, removeCommand, serviceCommand, serviceStatusSnippet } from './commands.js'

const P = ['nginx', 'certbot']

describe('package commands', () => {
  it.each([
    [
      'apt',
      'export DEBIAN_FRONTEND=noninteractive; apt-get update && apt-get install -y nginx certbot',
      'export DEBIAN_FRONTEND=noninteractive; apt-get -o APT::Get::Purge=false remove -y nginx certbot && apt-get -o APT::Get::Purge=false autoremove -y',
    ],
    ['dnf', 'dnf install -y nginx certbot', 'dnf remove -y nginx certbot'],
    ['yum', 'yum install -y nginx certbot', 'yum remove -y nginx certbot'],
    ['zypper', 'zypper --non-interactive install nginx certbot', 'zypper --non-interactive remove nginx certbot'],
    ['apk', 'apk add nginx certbot', 'apk del nginx certbot'],
    ['pacman', 'pacman -Sy --noconfirm nginx certbot', 'pacman -Rs --noconfirm nginx certbot'],
    [
      null,
      'echo "No supported package manager found" >&2; exit 1',
      'echo "No supported package manager found" >&2; exit 1',
    ],
  ])('%s', (pkg, install, remove) => {
    expect(String(installCommand(pkg, P))).toBe(install)
    expect(String(removeCommand(pkg, P))).toBe(remove)
  })
})

describe('service commands', () => {
  const name = "my'svc"
  const q = "'my'\\''svc'"

  it.each([
    [true, 'restart', `systemctl restart ${q}`],
    [true, 'enable', `systemctl enable ${q}`],
    [false, 'reload', `service ${q} reload`],
    [
      false,
      'enable',
      `if command -v update-rc.d >/dev/null; then update-rc.d ${q} defaults; elif command -v chkconfig >/dev/null; then chkconfig ${q} on; elif command -v rc-update >/dev/null; then rc-update add ${q}; fi`,
    ],
    [
      false,
      'disable',
      `if command -v update-rc.d >/dev/null; then update-rc.d ${q} remove; elif command -v chkconfig >/dev/null; then chkconfig ${q} off; elif command -v rc-update >/dev/null; then rc-update del ${q}; fi`,
    ],
  ])('systemd %s, %s', (systemd, action, command) => {
    expect(String(serviceCommand(systemd, name, action))).toBe(command)
  })

  it('status snippet prints state|enabled', () => {
    expect(String(serviceStatusSnippet(true, 'nginx'))).toBe(
      `printf '%s|%s' "$(systemctl is-active 'nginx' 2>/dev/null)" "$(systemctl is-enabled 'nginx' 2>/dev/null)"`,
    )
    expect(String(serviceStatusSnippet(false, 'nginx'))).toBe(
      "if service 'nginx' status >/dev/null 2>&1; then printf 'active|unknown'; else printf 'inactive|unknown'; fi",
    )
  })
})

describe('values that cannot reach the command line', () => {
  it.each([['--allow-unauthenticated'], ['nginx; reboot'], ['a b'], ['']])('package %j', (name) => {
    expect(() => installCommand('apt', [name])).toThrow(RangeError)
  })
  it('an action outside the list', () => {
    expect(() => serviceCommand(true, 'nginx', 'start; reboot')).toThrow(RangeError)
  })
})
