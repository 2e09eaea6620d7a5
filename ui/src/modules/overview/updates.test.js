import { describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import { REPLACE_FILE } from '../../session/replaceFile.js'
import { runSandboxed, sandboxUnavailable } from './testing/sandbox.js'
import {
  autoUpdatesScript,
  filterUpdates,
  indexNeedsRefresh,
  listUpdatesCmd,
  parseUpdates,
  securityCount,
  securityOnlySupported,
  upgradeCmd,
  updateKey,
} from './updates.js'

const NO_MANAGER = "echo 'No supported package manager' >&2; exit 1"

describe('listing updates', () => {
  it.each([
    ['apt', false, 'apt list --upgradable 2>/dev/null | tail -n +2'],
    ['apt', true, 'apt-get update -qq >/dev/null 2>&1; apt list --upgradable 2>/dev/null | tail -n +2'],
    ['dnf', false, 'dnf -q check-update 2>/dev/null; true'],
    ['dnf', true, 'dnf -q --refresh check-update 2>/dev/null; true'],
    ['yum', true, 'yum -q --refresh check-update 2>/dev/null; true'],
    ['zypper', true, 'zypper -q refresh >/dev/null 2>&1; zypper -q list-updates 2>/dev/null; true'],
    ['apk', false, 'apk -u list 2>/dev/null'],
    ['apk', true, 'apk update -q >/dev/null 2>&1; apk -u list 2>/dev/null'],
    ['pacman', true, 'if command -v checkupdates >/dev/null 2>&1; then checkupdates; else pacman -Qu; fi; true'],
    [null, false, NO_MANAGER],
    ['emerge', true, NO_MANAGER],
  ])('%s, refresh %s', (pkg, refresh, text) => {
    expect(String(listUpdatesCmd(pkg, refresh))).toBe(text)
  })
})

describe('reading the listing', () => {
  it("reads a real apt listing of Debian 12, the security archive's packages marked", () => {
    const list = parseUpdates('apt', readFixture(import.meta.url, 'apt-upgradable.txt'))
    expect(list).toHaveLength(40)
    expect(list[1]).toEqual({
      name: 'apt-transport-https',
      arch: 'all',
      repo: 'oldstable-security',
      from: '2.6.1',
      to: '2.6.2',
      security: true,
    })
    expect(list[0].security).toBe(false)
    expect(securityCount(list)).toBe(25)
  })

  it.each([
    [
      'apt',
      'openssl/jammy-updates,jammy-security 3.0.2-0ubuntu1.15 amd64 [upgradable from: 3.0.2-0ubuntu1.14]',
      {
        name: 'openssl',
        repo: 'jammy-updates,jammy-security',
        from: '3.0.2-0ubuntu1.14',
        to: '3.0.2-0ubuntu1.15',
        security: true,
      },
    ],
    [
      'dnf',
      'kernel.x86_64 5.14.0-427.el9 baseos',
      { name: 'kernel', arch: 'x86_64', repo: 'baseos', from: '', to: '5.14.0-427.el9', security: false },
    ],
    ['yum', 'python3-libs.x86_64   3.9.18-3.el9   appstream', { name: 'python3-libs', to: '3.9.18-3.el9' }],
    [
      'zypper',
      'v | Main Update | libssl3 | 3.1.4-1.1 | 3.1.4-2.1 | x86_64',
      { name: 'libssl3', repo: 'Main Update', from: '3.1.4-1.1', to: '3.1.4-2.1', security: false },
    ],
    [
      'apk',
      'busybox-1.36.1-r16 x86_64 {busybox} (GPL-2.0-only) [upgradable from: busybox-1.36.1-r15]',
      { name: 'busybox-1.36.1-r16', repo: '', from: 'busybox-1.36.1-r15', to: 'busybox-1.36.1-r16' },
    ],
    [
      'pacman',
      'linux 6.6.1.arch1-1 -> 6.6.2.arch1-1',
      { name: 'linux', from: '6.6.1.arch1-1', to: '6.6.2.arch1-1', repo: '' },
    ],
  ])('%s: %s', (pkg, line, entry) => {
    expect(parseUpdates(pkg, `\n  ${line}  \n`)).toEqual([expect.objectContaining(entry)])
  })

  it('one package for two architectures gives two rows of different keys', () => {
    const list = parseUpdates('dnf', 'glibc.i686  2.34-100.el9  baseos\nglibc.x86_64  2.34-100.el9  baseos\n')
    expect(list.map((entry) => [entry.name, entry.arch])).toEqual([
      ['glibc', 'i686'],
      ['glibc', 'x86_64'],
    ])
    expect(new Set(list.map(updateKey)).size).toBe(2)
  })

  it.each([
    ['dnf', 'Last metadata expiration check: 0:12:01 ago on Mon 01 Jan 2024.'],
    ['dnf', 'Obsoleting Packages'],
    ['dnf', 'Obsoleting.x86_64 1 repo'],
    ['dnf', 'kernel 5.14.0 baseos'],
    ['dnf', 'kernel.x86_64 5.14.0'],
    ['zypper', 'S | Repository | Name | Current Version | Available Version | Arch'],
    ['apt', 'Listing... Done'],
    ['pacman', 'error: no targets'],
    [null, 'anything at all'],
  ])('%s skips %j', (pkg, line) => {
    expect(parseUpdates(pkg, line)).toEqual([])
  })

  it('filters by name without regard to case', () => {
    const list = [{ name: 'libssl3' }, { name: 'openssl' }, { name: 'bash' }]
    expect(filterUpdates(list, 'LIB').map((e) => e.name)).toEqual(['libssl3'])
    expect(filterUpdates(list, '')).toBe(list)
  })

  it('refreshes the index on opening only when it is known and more than a day old', () => {
    const now = Date.UTC(2024, 0, 10)
    expect(indexNeedsRefresh(now - 2 * 86_400_000, now)).toBe(true)
    expect(indexNeedsRefresh(now - 3_600_000, now)).toBe(false)
    expect(indexNeedsRefresh(null, now)).toBe(false)
  })
})

describe('installing updates', () => {
  it.each([
    [
      'apt',
      'export DEBIAN_FRONTEND=noninteractive; apt-get update && apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade --with-new-pkgs',
      'apt-get update && unattended-upgrade -v',
    ],
    ['dnf', 'dnf -y upgrade --refresh', 'dnf -y upgrade --refresh --security'],
    ['yum', 'yum -y update', 'yum -y update --security'],
    ['zypper', 'zypper -n refresh && zypper -n update', 'zypper -n refresh && zypper -n patch --category security'],
    ['apk', 'apk update && apk upgrade', NO_MANAGER],
    ['pacman', 'pacman -Syu --noconfirm', NO_MANAGER],
    [null, NO_MANAGER, NO_MANAGER],
    ['toString', NO_MANAGER, NO_MANAGER],
  ])('%s', (pkg, all, security) => {
    expect([String(upgradeCmd(pkg, false)), String(upgradeCmd(pkg, true))]).toEqual([all, security])
  })

  it('offers security updates alone where the manager can, apt only with unattended-upgrade', () => {
    expect(['dnf', 'yum', 'zypper', 'apk', 'pacman'].map((pkg) => securityOnlySupported(pkg, new Set()))).toEqual([
      true,
      true,
      true,
      false,
      false,
    ])
    expect(securityOnlySupported('apt', new Set(['swapon']))).toBe(false)
    expect(securityOnlySupported('apt', new Set(['unattended-upgrade']))).toBe(true)
  })
})

describe('automatic updates', () => {
  it('apt: installs the package when enabling and reports a failed write of its file', () => {
    const lines = (script) => {
      expect(String(script).startsWith(`${REPLACE_FILE}\n`)).toBe(true)
      return String(script)
        .slice(String(REPLACE_FILE).length + 1)
        .split('\n')
    }
    expect(lines(autoUpdatesScript('apt', true))).toEqual([
      'export DEBIAN_FRONTEND=noninteractive',
      'dpkg -s unattended-upgrades >/dev/null 2>&1 || { apt-get update && apt-get install -y unattended-upgrades; } || exit 1',
      String.raw`printf 'APT::Periodic::Update-Package-Lists "1";\nAPT::Periodic::Unattended-Upgrade "1";\n' | replace_file -m '644' -- '/etc/apt/apt.conf.d/20auto-upgrades' || { echo "Could not write /etc/apt/apt.conf.d/20auto-upgrades" >&2; exit 1; }`,
      'systemctl enable --now apt-daily.timer apt-daily-upgrade.timer >/dev/null 2>&1 || true',
      'echo "Automatic security updates enabled"',
    ])
    expect(lines(autoUpdatesScript('apt', false))).toEqual([
      'export DEBIAN_FRONTEND=noninteractive',
      String.raw`printf 'APT::Periodic::Update-Package-Lists "0";\nAPT::Periodic::Unattended-Upgrade "0";\n' | replace_file -m '644' -- '/etc/apt/apt.conf.d/20auto-upgrades' || { echo "Could not write /etc/apt/apt.conf.d/20auto-upgrades" >&2; exit 1; }`,
      'echo "Automatic security updates disabled"',
    ])
  })

  it('dnf and the rest', () => {
    expect(String(autoUpdatesScript('dnf', true)).startsWith(`${REPLACE_FILE}\n\nrpm -q dnf-automatic`)).toBe(true)
    expect(String(autoUpdatesScript('dnf', false))).toBe(
      'systemctl disable --now dnf-automatic-install.timer dnf-automatic.timer 2>/dev/null; echo "Automatic updates disabled"; true',
    )
    for (const pkg of ['yum', 'zypper', null]) {
      expect(String(autoUpdatesScript(pkg, true))).toBe(
        "echo 'Automatic updates are only supported on apt and dnf systems' >&2; exit 1",
      )
    }
  })
})

const noSandbox = sandboxUnavailable()

describe.skipIf(noSandbox)('automatic updates against a copy of /etc', () => {
  const APT_FILE = '/apt/apt.conf.d/20auto-upgrades'
  const periodic = (v) => `APT::Periodic::Update-Package-Lists "${v}";\nAPT::Periodic::Unattended-Upgrade "${v}";\n`

  it('apt: on writes both settings as 1 and starts the timers, off writes 0', () => {
    const on = runSandboxed(autoUpdatesScript('apt', true), { stubs: { dpkg: '', systemctl: '' } })
    expect([on.code, on.stdout]).toEqual([0, 'Automatic security updates enabled\n'])
    expect(on.calls).toEqual([
      'dpkg -s unattended-upgrades',
      'systemctl enable --now apt-daily.timer apt-daily-upgrade.timer',
    ])
    expect(Object.keys(on.etcChanges)).toEqual([APT_FILE])
    expect(on.etcChanges[APT_FILE][1]).toBe(periodic(1))

    const off = runSandboxed(autoUpdatesScript('apt', false), { etc: { [`/etc${APT_FILE}`]: periodic(1) } })
    expect(off.code).toBe(0)
    expect(off.etcChanges).toEqual({ [APT_FILE]: [periodic(1), periodic(0)] })
  })

  it('apt: a package that cannot be installed, or a file that cannot be written, fails', () => {
    const missing = runSandboxed(autoUpdatesScript('apt', true), { stubs: { dpkg: 'exit 1', 'apt-get': 'exit 100' } })
    expect([missing.code, missing.stdout, missing.etcChanges]).toEqual([1, '', {}])
    const readOnly = runSandboxed(autoUpdatesScript('apt', false), { readOnly: ['/etc/apt/apt.conf.d'] })
    expect(readOnly.code).toBe(1)
    expect(readOnly.stdout).toBe('')
    expect(readOnly.stderr).toMatch(/Could not write \/etc\/apt\/apt.conf.d\/20auto-upgrades\n$/)
  })

  it('dnf: sets both keys in [commands], replacing one that is there, and enables the timer', () => {
    const conf = '[commands]\nupgrade_type = default\nrandom_sleep = 0\n\n[emitters]\nemit_via = stdio\n'
    const run = runSandboxed(autoUpdatesScript('dnf', true), {
      stubs: { rpm: '', systemctl: '[ "$1" = cat ] && exit 1; exit 0' },
      etc: { '/etc/dnf/automatic.conf': conf },
    })
    expect([run.code, run.stdout]).toEqual([0, 'Automatic security updates enabled\n'])
    expect(run.etcChanges['/dnf/automatic.conf'][1]).toBe(
      '[commands]\napply_updates = yes\nupgrade_type = security\nrandom_sleep = 0\n\n[emitters]\nemit_via = stdio\n',
    )
    expect(run.calls.at(-1)).toBe('systemctl enable --now dnf-automatic.timer')
  })

  it('dnf: a missing file gets the section first', () => {
    const run = runSandboxed(autoUpdatesScript('dnf', true), {
      stubs: { rpm: '', systemctl: '' },
      etc: { '/etc/dnf/dnf.conf': '[main]\n', '/etc/dnf/automatic.conf': null },
    })
    expect(run.code).toBe(0)
    expect(run.etcChanges['/dnf/automatic.conf'][1]).toBe(
      '\n[commands]\napply_updates = yes\nupgrade_type = security\n',
    )
  })
})

if (noSandbox) it.skip(`the sandboxed runs: ${noSandbox}`, () => {})
