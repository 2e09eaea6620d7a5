import { describe, expect, it } from 'vitest'
import { runSandboxed, sandboxUnavailable } from './testing/sandbox.js'
import { hostnameScript, isValidHostname, listTimezonesCmd, swapScript, timezoneScript } from './systemSettings.js'
import { REPLACE_FILE } from '../../session/replaceFile.js'

const TAB = '\t'
// A script's own lines, after the replace_file function it starts with.
const body = (script) => {
  const text = String(script)
  expect(text.startsWith(`${REPLACE_FILE}\n`)).toBe(true)
  return text.slice(String(REPLACE_FILE).length + 1)
}

describe('host name', () => {
  it.each([
    ['web1', true],
    ['web-1.example.com', true],
    ['a'.repeat(63), true],
    ['a'.repeat(64), false],
    [`${'a'.repeat(61)}.${'b'.repeat(61)}.${'c'.repeat(61)}.${'d'.repeat(61)}`, true],
    [`${'a'.repeat(63)}.${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(63)}`, false],
    ['-web', false],
    ['web-', false],
    ['web..x', false],
    ['web_1', false],
    ['web 1', false],
    ['web;reboot', false],
    ['', false],
  ])('%s is valid: %s', (name, valid) => {
    expect(isValidHostname(name)).toBe(valid)
  })

  it('writes the full name and the short one into the 127.0.1.1 line', () => {
    expect(body(hostnameScript('web1.example.com', true))).toBe(
      [
        'set -e',
        String.raw`if command -v hostnamectl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then hostnamectl set-hostname 'web1.example.com'; else printf '%s\n' 'web1.example.com' | replace_file -m '644' -- '/etc/hostname'; hostname 'web1.example.com'; fi`,
        String.raw`if grep -qE '^127\.0\.1\.1[[:space:]]' /etc/hosts; then replace_file -- '/etc/hosts' sed -E "s/^127\.0\.1\.1[[:space:]].*/127.0.1.1` +
          TAB +
          String.raw`web1.example.com web1/" /etc/hosts; else printf '127.0.1.1\t%s\n' 'web1.example.com web1' >> /etc/hosts; fi`,
        "if [ -d /etc/cloud/cloud.cfg.d ]; then echo 'preserve_hostname: true' | replace_file -m '644' -- '/etc/cloud/cloud.cfg.d/99-tolvanrik-hostname.cfg'; fi",
        'hostname',
      ].join('\n'),
    )
  })

  it('leaves /etc/hosts alone unless asked, and refuses a name that is not valid', () => {
    expect(String(hostnameScript('web1', false))).not.toContain('/etc/hosts')
    expect(String(hostnameScript('web1', true))).toContain(`127.0.1.1${TAB}web1/"`)
    for (const name of ['web/1', 'a b', "x'y", '-n']) expect(() => hostnameScript(name, true)).toThrow()
  })
})

describe('time zone', () => {
  it('lists zones from timedatectl or from the zone files', () => {
    expect(listTimezonesCmd.text).toBe(
      String.raw`timedatectl list-timezones 2>/dev/null || (cd /usr/share/zoneinfo 2>/dev/null && find . -type f ! -path './posix/*' ! -path './right/*' | sed 's|^\./||' | grep -E '^[A-Z][A-Za-z_]+(/[A-Za-z0-9_+-]+)+$|^UTC$' | sort)`,
    )
  })

  it.each(['Europe/Berlin now', 'UTC;reboot', '', '$(id)', '../x', '-u'])('rejects %j before anything runs', (zone) => {
    expect(() => timezoneScript(zone, null, 'apt')).toThrow('Invalid timezone')
  })

  it('sets the zone, and with ntp on installs a time service only where that removes nothing', () => {
    const script = body(timezoneScript('Etc/GMT+5', true, 'apt'))
    expect(script.split('\n')[0]).toBe(
      "if command -v timedatectl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then timedatectl set-timezone 'Etc/GMT+5' || exit 1",
    )
    expect(script).toContain('[ -f /usr/share/zoneinfo/Etc/GMT+5 ]')
    expect(script.match(/apt-get install -y --no-remove systemd-timesyncd/g)).toHaveLength(2)
    expect(script).not.toMatch(/apt-get install -y systemd-timesyncd/)
    expect(script).toContain("'Could not enable time sync (install systemd-timesyncd)'")
    expect(script.split('\n').slice(-2)).toEqual([
      'date',
      `sleep 1; [ "$(timedatectl show -p NTP --value 2>/dev/null)" = yes ] || echo "Warning: time sync did not start (containers use the host's clock)"`,
    ])
    expect(String(timezoneScript('UTC', true, 'dnf'))).toContain(
      'dnf install -y chrony && systemctl enable --now chronyd',
    )
    expect(String(timezoneScript('UTC', true, 'apk'))).toContain(
      "then { false && timedatectl set-ntp true; } || { echo 'Could not enable time sync (install chrony)'",
    )
    expect(String(timezoneScript('UTC', null, 'apt'))).not.toContain('set-ntp')
  })
})

describe('swap', () => {
  it('only swappiness touches no swap file', () => {
    const script = String(swapScript(null, 30))
    expect(script).not.toContain('/swapfile')
    expect(script).toContain('sysctl -w vm.swappiness=30')
    expect(script).toContain(
      "echo \"vm.swappiness = 30\" | replace_file -m '644' -- '/etc/sysctl.d/99-tolvanrik-swap.conf'",
    )
  })

  it('needs more than size + 512 MiB free on /, counting the old file that a resize frees', () => {
    expect(String(swapScript(2048, 60))).toContain(
      "[ $((AV / 1024 + OLD)) -gt $((2048 + 512)) ] || fail 'Not enough free disk space on / for a 2048 MiB swap file'",
    )
  })

  it.each([
    [-1, null],
    [1.5, null],
    ['2048; reboot', null],
    [MAX_PLUS_ONE(), null],
    [null, 101],
    [null, -1],
    [null, 'abc'],
  ])('refuses size %j and swappiness %j', (size, swappiness) => {
    expect(() => swapScript(size, swappiness)).toThrow()
  })
})

function MAX_PLUS_ONE() {
  return 1024 * 1024 + 1
}

const noSandbox = sandboxUnavailable()

describe.skipIf(noSandbox)('run against a copy of /etc', () => {
  describe('host name', () => {
    it('without systemd: /etc/hostname, the 127.0.1.1 line replaced and cloud-init told', () => {
      const run = runSandboxed(hostnameScript('db1.example.org', true), {
        etc: {
          '/etc/hosts': '127.0.0.1\tlocalhost\n127.0.1.1\told-name\n::1\tlocalhost\n',
          '/etc/cloud/cloud.cfg.d/05_logging.cfg': '',
        },
      })
      expect([run.code, run.stdout]).toEqual([0, 'db1.example.org\n'])
      expect(run.etcChanges).toEqual({
        '/hostname': [expect.any(String), 'db1.example.org\n'],
        '/hosts': [
          '127.0.0.1\tlocalhost\n127.0.1.1\told-name\n::1\tlocalhost\n',
          '127.0.0.1\tlocalhost\n127.0.1.1\tdb1.example.org db1\n::1\tlocalhost\n',
        ],
        '/cloud/cloud.cfg.d/99-tolvanrik-hostname.cfg': [null, 'preserve_hostname: true\n'],
      })
    })

    it('a hosts file without the line gets it appended; with systemd hostnamectl does the rest', () => {
      const run = runSandboxed(hostnameScript('web1', true), {
        systemd: true,
        stubs: { hostnamectl: '', hostname: 'echo web1' },
        etc: { '/etc/hosts': '127.0.0.1\tlocalhost\n' },
      })
      expect(run.code).toBe(0)
      expect(run.calls).toEqual(['hostnamectl set-hostname web1', 'hostname '])
      expect(run.etcChanges).toEqual({
        '/hosts': ['127.0.0.1\tlocalhost\n', '127.0.0.1\tlocalhost\n127.0.1.1\tweb1\n'],
      })
    })

    it('stops at the first failing command', () => {
      const run = runSandboxed(hostnameScript('web1', true), { readOnly: ['/etc'] })
      expect(run.code).not.toBe(0)
      expect(run.etcChanges).toEqual({})
    })
  })

  describe('time zone', () => {
    it('without systemd: /etc/localtime points at the zone and /etc/timezone names it', () => {
      const run = runSandboxed(timezoneScript('Europe/Berlin', null, 'apt'))
      expect(run.code).toBe(0)
      expect(run.etcChanges['/localtime'][1]).toBe('-> /usr/share/zoneinfo/Europe/Berlin')
      expect(run.etcChanges['/timezone'][1]).toBe('Europe/Berlin\n')
      expect(Object.keys(run.etcChanges).sort()).toEqual(['/localtime', '/timezone'])
    })

    it('an unknown zone or a write that fails ends with status 1 and the reason', () => {
      const unknown = runSandboxed(timezoneScript('Mars/Olympus_Mons', null, 'apt'))
      expect([unknown.code, unknown.stderr, unknown.etcChanges]).toEqual([1, 'Unknown timezone\n', {}])
      const readOnly = runSandboxed(timezoneScript('Europe/Berlin', null, 'apt'), { readOnly: ['/etc'] })
      expect(readOnly.code).toBe(1)
      expect(readOnly.stderr).toMatch(/Could not set the timezone\n$/)
      expect(readOnly.stdout).toBe('')
    })

    it('with systemd: timedatectl, whose failures are reported, time sync off included', () => {
      const ok = runSandboxed(timezoneScript('Asia/Tokyo', false, 'apt'), { systemd: true, stubs: { timedatectl: '' } })
      expect(ok.code).toBe(0)
      expect(ok.calls).toEqual(['timedatectl set-timezone Asia/Tokyo', 'timedatectl set-ntp false'])
      expect(ok.etcChanges).toEqual({})

      const zoneFails = runSandboxed(timezoneScript('Asia/Tokyo', null, 'apt'), {
        systemd: true,
        stubs: { timedatectl: 'exit 1' },
      })
      expect(zoneFails.code).toBe(1)
      const ntpOffFails = runSandboxed(timezoneScript('Asia/Tokyo', false, 'apt'), {
        systemd: true,
        stubs: { timedatectl: '[ "$1" = set-ntp ] && exit 1; exit 0' },
      })
      expect([ntpOffFails.code, ntpOffFails.stderr, ntpOffFails.stdout]).toEqual([
        1,
        'Could not switch off time sync\n',
        '',
      ])
    })

    it('turning time sync on installs no service that would remove another one', () => {
      // An apt that must remove chrony to install systemd-timesyncd.
      const aptGet =
        'case "$*" in *install*) case "$*" in *--no-remove*) echo "E: Packages need to be removed but remove is disabled." >&2; exit 100;; esac; echo "REMOVED chrony" >> /out/stubs.log;; esac; exit 0'
      const run = runSandboxed(timezoneScript('UTC', true, 'apt'), {
        systemd: true,
        stubs: { timedatectl: '[ "$1" = set-ntp ] && exit 1; exit 0', 'apt-get': aptGet },
      })
      expect(run.code).toBe(1)
      expect(run.stderr).toMatch(/Could not enable time sync \(install systemd-timesyncd\)\n$/)
      expect(run.calls.join('\n')).not.toContain('REMOVED')
    })
  })

  describe('swap', () => {
    const PROC_SWAPS_HEAD = 'Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n'
    const OLD_SWAP = `${PROC_SWAPS_HEAD}/swapfile                               file\t\t1048572\t\t0\t\t-2\n`
    const FSTAB = 'UUID=0a1b / ext4 errors=remount-ro 0 1\n/swapfile none swap sw 0 0'
    const SWAPOFF =
      'grep -q "^$1 " /proc/swaps || exit 1; grep -v "^$1 " /proc/swaps > /tmp/swaps; cat /tmp/swaps > /proc/swaps'
    // df, the swap tools and fallocate as they behave on a server, with
    // /proc/swaps kept by swapon and swapoff.
    const stubs = (overrides = {}) => ({
      df: 'printf "Filesystem 1024-blocks Used Available Capacity Mounted on\\n/dev/vda1 100000000 1000 ${AVAIL_KB:-50000000} 1%% /\\n"',
      fallocate: ': > "$3"',
      mkswap: '',
      swapon: 'printf "%s file 1 0 -2\\n" "$1" >> /proc/swaps',
      swapoff: SWAPOFF,
      ...overrides,
    })
    const withOldFile = (script) => `echo old > /swapfile\n${script}`
    const AFTER = 'ls /swapfile* 2>/dev/null; cat /swapfile 2>/dev/null'

    it('a resize proves the new file before the old one goes, and the fstab line starts on a line of its own', () => {
      const run = runSandboxed(withOldFile(swapScript(2048, 10)), {
        stubs: stubs(),
        swaps: OLD_SWAP,
        etc: { '/etc/fstab': FSTAB },
        after: AFTER,
      })
      expect([run.code, run.stdout, run.stderr]).toEqual([0, 'Swap file of 2048 MiB enabled\n', ''])
      expect(run.calls.filter((call) => !call.startsWith('df'))).toEqual([
        'swapoff /swapfile.new',
        'fallocate -l 2048M /swapfile.new',
        'mkswap /swapfile.new',
        'swapon /swapfile.new',
        'swapoff /swapfile.new',
        'swapoff /swapfile',
        'swapon /swapfile',
      ])
      expect(run.swaps).toBe(`${PROC_SWAPS_HEAD}/swapfile file 1 0 -2\n`)
      expect(run.after).toBe('/swapfile\n')
      expect(run.swappiness).toBe('10\n')
      expect(run.etcChanges).toEqual({
        '/fstab': [FSTAB, 'UUID=0a1b / ext4 errors=remount-ro 0 1\n/swapfile none swap sw 0 0\n'],
        '/sysctl.d/99-tolvanrik-swap.conf': [null, 'vm.swappiness = 10\n'],
      })
    })

    it('adds the line after a root entry that has no line end', () => {
      const root = 'UUID=0a1b / ext4 errors=remount-ro 0 1'
      const run = runSandboxed(swapScript(512, null), { stubs: stubs(), etc: { '/etc/fstab': root } })
      expect(run.code).toBe(0)
      expect(run.etcChanges['/fstab'][1]).toBe(`${root}\n/swapfile none swap sw 0 0\n`)
    })

    it.each([
      [
        'swap is refused',
        // dd is refused too: writing the file out in zeros would take long for nothing.
        { swapon: 'exit 1', dd: 'exit 1' },
        'Could not enable the swap file (swap may not be allowed in containers)',
      ],
      [
        'the disk is too small',
        { df: 'echo "F 1 U A C M"; echo "/dev/vda1 1 1 2000000 1% /"' },
        'Not enough free disk space on / for a 2048 MiB swap file',
      ],
      [
        'the old file cannot be switched off',
        { swapoff: `[ "$1" = /swapfile ] && exit 1; ${SWAPOFF}` },
        'swapoff failed (not enough free memory to move the swap contents back?)',
      ],
    ])('when %s the old swap file stays as it was', (_, overrides, message) => {
      const run = runSandboxed(withOldFile(swapScript(2048, 60)), {
        stubs: stubs(overrides),
        swaps: OLD_SWAP,
        etc: { '/etc/fstab': FSTAB },
        after: AFTER,
      })
      expect([run.code, run.stderr]).toEqual([1, `${message}\n`])
      expect(run.swaps).toBe(OLD_SWAP)
      expect(run.after).toBe('/swapfile\nold\n')
      expect(run.etcChanges).toEqual({})
    })

    // An 8 GiB file (sparse here) grown to 16 GiB on a disk with 12 GiB free.
    it.each([
      ['12 GiB free: the old file goes first, then the new one is made', 12, 0],
      ['6 GiB free: refused, the old file kept', 6, 1],
    ])('%s', (_, freeGiB, code) => {
      const run = runSandboxed(
        `truncate -s 8G /swapfile; AVAIL_KB=${freeGiB * 1048576}; export AVAIL_KB\n${swapScript(16384, null)}`,
        {
          stubs: stubs(),
          swaps: OLD_SWAP,
          etc: { '/etc/fstab': FSTAB },
          after: 'ls /swapfile*',
        },
      )
      expect(run.code).toBe(code)
      if (code === 0) {
        expect(run.calls.filter((call) => !call.startsWith('df')).slice(0, 2)).toEqual([
          'swapoff /swapfile.new',
          'swapoff /swapfile',
        ])
        expect(run.stdout).toBe('Swap file of 16384 MiB enabled\n')
      } else {
        expect(run.stderr).toBe('Not enough free disk space on / for a 16384 MiB swap file\n')
        expect(run.swaps).toBe(OLD_SWAP)
      }
      expect(run.after).toBe('/swapfile\n')
    })

    it('0 removes the swap file and its fstab line, and only those', () => {
      const run = runSandboxed(withOldFile(swapScript(0, null)), {
        stubs: stubs(),
        swaps: OLD_SWAP,
        etc: { '/etc/fstab': `${FSTAB}\n/dev/sdb2 none swap sw 0 0\n` },
        after: AFTER,
      })
      expect([run.code, run.stdout]).toEqual([0, 'Swap file removed\n'])
      expect(run.after).toBe('')
      expect(run.etcChanges['/fstab'][1]).toBe('UUID=0a1b / ext4 errors=remount-ro 0 1\n/dev/sdb2 none swap sw 0 0\n')
    })

    it('swappiness alone: the kernel value and its sysctl file; a failed write is reported', () => {
      const run = runSandboxed(swapScript(null, 30))
      expect(run.code).toBe(0)
      expect(run.swappiness).toBe('30\n')
      expect(run.etcChanges).toEqual({ '/sysctl.d/99-tolvanrik-swap.conf': [null, 'vm.swappiness = 30\n'] })
      const readOnly = runSandboxed(swapScript(null, 30), { readOnly: ['/etc'] })
      expect(readOnly.code).toBe(1)
      expect(readOnly.stderr).toMatch(/\nCould not write \/etc\/sysctl.d\/99-tolvanrik-swap.conf\n$/)
    })
  })
})

if (noSandbox) it.skip(`the sandboxed runs: ${noSandbox}`, () => {})
