import { describe, expect, it } from 'vitest'
import { sh } from '../../shell.js'
import { REPLACE_FILE } from '../../session/replaceFile.js'
import {
  JAIL_DEFAULTS,
  disableFail2banCmd,
  fail2banCommands,
  fail2banScript,
  jailLines,
  parseJailFile,
  parseJailStatus,
  splitJailLoad,
} from './fail2ban.js'
import { runSandboxed, sandboxUnavailable } from './testing/sandbox.js'
import { readFixture } from '../../testing/fixtures.js'

// What "fail2ban-client status sshd" prints.
const STATUS = readFixture(import.meta.url, 'fail2ban-status.txt')

const session = (overrides = {}) => ({
  isRhel: false,
  installCmd: (p) => sh`apt-get install -y ${p}`,
  serviceCmd: (name, action) => sh`service ${name} ${sh.script(action)}`,
  ...overrides,
})

describe('the jail file and the script', () => {
  it('writes the seven lines with the defaults', () => {
    expect(jailLines([22], { ...JAIL_DEFAULTS, ignoreIp: '203.0.113.7' })).toEqual([
      '[sshd]',
      'enabled  = true',
      'port     = 22',
      'maxretry = 5',
      'findtime = 10m',
      'bantime  = 1h',
      'ignoreip = 127.0.0.1/8 ::1 203.0.113.7',
    ])
  })

  it.each([
    [{ ignoreIp: '10.0.0.0/8, 192.168.1.1' }, 'ignoreip = 127.0.0.1/8 ::1 10.0.0.0/8 192.168.1.1'],
    [{ bantime: '-1' }, 'bantime  = -1'],
    [{ maxretry: 3 }, 'maxretry = 3'],
    [{ maxretry: ' 12 ' }, 'maxretry = 12'],
  ])('accepts %j', (change, line) => {
    expect(jailLines([22, 2222], { ...JAIL_DEFAULTS, ...change })).toContain(line)
  })

  it.each([
    [{ ignoreIp: 'gateway.example.com' }, 'Invalid IP address list'],
    [{ ignoreIp: "1.2.3.4'; reboot" }, 'Invalid IP address list'],
    [{ findtime: '10 min' }, 'Invalid time (use e.g. 10m, 1h, 1d)'],
    [{ bantime: '1y' }, 'Invalid time (use e.g. 10m, 1h, 1d)'],
    // An emptied number field reads as ''; one failed login must never ban.
    ...['', 0, 2.7, -3, 'abc', null].map((maxretry) => [
      { maxretry },
      'Max failed logins must be a whole number of at least 1',
    ]),
  ])('refuses %j', (change, message) => {
    expect(() => fail2banScript(sh`true`, sh`true`, [22], { ...JAIL_DEFAULTS, ...change })).toThrow(message)
  })

  it('installs, writes, restarts and waits for the jail with a bound', () => {
    const { installCommand, serviceCommand } = fail2banCommands(session())
    const script = String(fail2banScript(installCommand, serviceCommand, [22, 2222], JAIL_DEFAULTS))
    expect(script.startsWith(`${REPLACE_FILE}\n`)).toBe(true)
    const lines = script.slice(String(REPLACE_FILE).length + 1).split('\n')
    expect(lines).toEqual([
      "command -v fail2ban-client >/dev/null 2>&1 || { apt-get install -y 'fail2ban'; } || exit 1",
      'mkdir -p /etc/fail2ban/jail.d',
      "{ printf '[sshd]\\nenabled  = true\\nport     = 22,2222\\nmaxretry = 5\\nfindtime = 10m\\nbantime  = 1h\\nignoreip = 127.0.0.1/8 ::1\\n'; if [ ! -f /var/log/auth.log ] && [ ! -f /var/log/secure ] && command -v journalctl >/dev/null 2>&1; then echo 'backend  = systemd'; fi; } | replace_file -m '644' -- '/etc/fail2ban/jail.d/tolvanrik-sshd.conf' || exit 1",
      "{ service 'fail2ban' enable >/dev/null 2>&1; service 'fail2ban' restart; } || exit 1",
      'i=0; until fail2ban-client status sshd >/dev/null 2>&1 || [ $i -ge 30 ]; do sleep 1; i=$((i + 1)); done',
      'fail2ban-client status sshd',
    ])
    const rhel = fail2banCommands(session({ isRhel: true }))
    expect(String(rhel.installCommand)).toBe(
      "apt-get install -y 'fail2ban' || { apt-get install -y 'epel-release' && apt-get install -y 'fail2ban'; }",
    )
  })

  it('disabling reports a stop that failed', () => {
    expect(String(disableFail2banCmd(session()))).toBe(
      `service 'fail2ban' stop || { echo "Could not stop fail2ban" >&2; exit 1; }; service 'fail2ban' disable >/dev/null 2>&1; true`,
    )
  })
})

describe('reading the jail', () => {
  it('reads the counters and the banned addresses', () => {
    expect(parseJailStatus(STATUS)).toEqual({
      failed: 2,
      totalFailed: 17,
      banned: 2,
      totalBanned: 5,
      ips: ['198.51.100.4', '203.0.113.9'],
    })
    expect(parseJailStatus('')).toEqual({ failed: 0, totalFailed: 0, banned: 0, totalBanned: 0, ips: [] })
  })

  it('reads the file without the addresses that are always ignored', () => {
    const file =
      '[sshd]\nmaxretry = 3\n findtime=1h\nbantime  = -1\nignoreip = 127.0.0.1/8 ::1 10.0.0.0/8 203.0.113.7\n'
    expect(parseJailFile(file)).toEqual({
      maxretry: 3,
      findtime: '1h',
      bantime: '-1',
      ignoreIp: '10.0.0.0/8 203.0.113.7',
    })
    expect(parseJailFile('')).toEqual({})
  })

  it('has no status without an sshd jail', () => {
    expect(splitJailLoad(`${STATUS}==conf\n[sshd]\n`).status.banned).toBe(2)
    const none = splitJailLoad("ERROR   NOK: ('sshd',)\nSorry but the jail 'sshd' does not exist\n==conf\n")
    expect(none).toEqual({ status: null, file: '' })
  })
})

const unavailable = sandboxUnavailable()

describe.skipIf(unavailable)('the script in the sandbox', () => {
  const { installCommand, serviceCommand } = fail2banCommands(session())
  const script = fail2banScript(installCommand, serviceCommand, [22], { ...JAIL_DEFAULTS, ignoreIp: '203.0.113.7' })
  const stubs = { 'fail2ban-client': 'exit 0', service: 'exit 0', journalctl: 'exit 0' }

  it('writes the jail file, adding the journal backend only without an auth log', () => {
    const withLog = runSandboxed(script, { stubs, varLog: { 'auth.log': '' } })
    expect(withLog.code).toBe(0)
    const file = withLog.etcChanges['/fail2ban/jail.d/tolvanrik-sshd.conf'][1]
    expect(file).toBe(`${jailLines([22], { ...JAIL_DEFAULTS, ignoreIp: '203.0.113.7' }).join('\n')}\n`)
    expect(withLog.calls).toEqual([
      'service fail2ban enable',
      'service fail2ban restart',
      'fail2ban-client status sshd',
      'fail2ban-client status sshd',
    ])

    const journal = runSandboxed(script, { stubs })
    expect(journal.etcChanges['/fail2ban/jail.d/tolvanrik-sshd.conf'][1]).toMatch(/\nbackend {2}= systemd\n$/)
  })

  it('a service that does not start fails the job', () => {
    const result = runSandboxed(script, { stubs: { ...stubs, service: '[ "$2" = restart ] && exit 1\nexit 0' } })
    expect(result.code).toBe(1)
  })
})

if (unavailable) it.skip(`fail2ban script in the sandbox: ${unavailable}`, () => {})
