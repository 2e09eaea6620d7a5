import { spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { beforeAll, afterAll, describe, expect, it } from 'vitest'
import { sh } from '../../shell.js'
import { firewallPrelude, portChangeScript, restoreSshScript, sshLoginScript, sshdPrelude } from './sshdScripts.js'
import { runSandboxed, sandboxUnavailable } from './testing/sandbox.js'

const lines = (script) => String(script).split('\n')

describe('the script texts', () => {
  it('start with the preludes, each beginning with a line feed', () => {
    expect(String(sshdPrelude).startsWith('\nfail() { echo "$*" >&2; exit 1; }\n')).toBe(true)
    expect(String(firewallPrelude).startsWith('\nFW=\n')).toBe(true)
    const script = String(portChangeScript([22], [], []))
    expect(script.startsWith(`${sshdPrelude}\n${firewallPrelude}\n`)).toBe(true)
    expect(String(sshLoginScript('no', true)).includes('FW=')).toBe(false)
  })

  it('adding a port checks, labels and opens it before the backup, and proves every port listens', () => {
    const body = lines(portChangeScript([22, 2222], [2222], [])).slice(
      lines(`${sshdPrelude}\n${firewallPrelude}`).length,
    )
    expect(body.slice(1)).toEqual([
      'check_block ports',
      'in_use 2222 && fail "Port 2222 is already used by another program"',
      'selinux_allow 2222',
      'fw_open 2222',
      'fw_commit',
      'backup',
      expect.stringMatching(
        /^for f in "\$C" "\$D"\/\*\.conf; do .*# \(tolvanrik\) \\1\/' "\$f" \|\| rollback "Could not edit \$f"; done$/,
      ),
      'set_block ports "Port 22',
      'Port 2222"',
      'apply',
      'echo "sshd now listens on: 22, 2222"',
      'sleep 1',
      'listening 22 || { restore; sshd_reload; fail "sshd is not listening on port 22 after the reload, changes rolled back"; }',
      'listening 2222 || { restore; sshd_reload; fail "sshd is not listening on port 2222 after the reload, changes rolled back"; }',
      'F2B=/etc/fail2ban/jail.d/tolvanrik-sshd.conf; if [ -f "$F2B" ]; then sed -i "s/^port *=.*/port = 22,2222/" "$F2B"; fail2ban-client reload >/dev/null 2>&1; fi',
      'true',
    ])
  })

  it('switching ports adds nothing, commits before the backup and closes the old port at the end', () => {
    const text = String(portChangeScript([2222], [], [22]))
    expect(text).not.toMatch(/^(in_use|selinux_allow|fw_open) /m)
    expect(text).toMatch(/\nfw_commit\nbackup\n/)
    expect(text).toMatch(/\nfw_close 22\nfw_commit\nF2B=/)
  })

  it('the login block has three lines with passwords off and two with them on', () => {
    expect(String(sshLoginScript('prohibit-password', false))).toContain(
      'set_block auth "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no"',
    )
    expect(String(sshLoginScript('yes', true))).toContain(
      'set_block auth "PermitRootLogin yes\nPasswordAuthentication yes"',
    )
  })

  it('refuses values that are no port or no PermitRootLogin word', () => {
    expect(() => portChangeScript([22, '22; reboot'], [], [])).toThrow()
    expect(() => portChangeScript([70000], [], [])).toThrow()
    expect(() => portChangeScript([], [], [])).toThrow()
    expect(() => sshLoginScript('maybe', true)).toThrow()
  })
})

const BASE_CONFIG = [
  'Include /etc/ssh/sshd_config.d/*.conf',
  'Port 22',
  'KbdInteractiveAuthentication no',
  'UsePAM yes',
  'Subsystem sftp /usr/lib/openssh/sftp-server',
  '',
].join('\n')

// sshd's listeners as the configuration says, except for the ports in
// /etc/deaf-ports; "other" holds another program's.
const SS_STUB = [
  'mkdir -p /run/sshd',
  `/usr/sbin/sshd -T 2>/dev/null | awk '$1 == "port" {print "LISTEN 0 128 0.0.0.0:" $2 " 0.0.0.0:* users:((\\"sshd\\",pid=1,fd=3))"}' | grep -vFf /etc/deaf-ports`,
  'cat /etc/other-listeners 2>/dev/null',
  'exit 0',
].join('\n')

const STUBS = {
  ufw: '[ "$1" = status ] && echo "Status: active"\nexit 0',
  service: 'exit 0',
  ss: SS_STUB,
  'fail2ban-client': 'exit 0',
}

const unavailable = sandboxUnavailable() ?? (spawnSync('/usr/sbin/sshd', ['-V']).error ? 'no sshd' : null)

describe.skipIf(unavailable)('the scripts against a copy of /etc/ssh and the real sshd -t', () => {
  let keys
  let keyDir
  beforeAll(() => {
    keyDir = mkdtempSync(join(tmpdir(), 'tolvanrik-hostkeys-'))
    keys = {}
    for (const type of ['ed25519', 'ecdsa', 'rsa']) {
      const file = join(keyDir, type)
      spawnSync('ssh-keygen', ['-q', '-t', type, '-N', '', '-f', file])
      keys[`/etc/ssh/ssh_host_${type}_key`] = readFileSync(file, 'utf8')
      keys[`/etc/ssh/ssh_host_${type}_key.pub`] = readFileSync(`${file}.pub`, 'utf8')
    }
  })
  afterAll(() => rmSync(keyDir, { recursive: true, force: true }))

  // The copy's files are written with mode 644, which sshd refuses for keys.
  const run = (script, { etc = {}, deaf = '#none#', stubs = {}, ...options } = {}) =>
    runSandboxed(sh`chmod 600 /etc/ssh/ssh_host_*_key && sh -c ${String(script)}`, {
      stubs: { ...STUBS, ...stubs },
      etc: { ...keys, '/etc/ssh/sshd_config': BASE_CONFIG, '/etc/deaf-ports': `${deaf}\n`, ...etc },
      ...options,
    })
  const lastLine = (result) => result.stderr.trim().split('\n').pop()
  const after = (result, path) => result.etcChanges[path]?.[1]
  // Two scripts one after the other in the same sandbox.
  const both = (first, second) => sh`sh -c ${String(first)} && sh -c ${String(second)}`

  it('adds a port: drop-ins commented, the block at the top, the firewall opened, the jail kept in step', () => {
    const result = run(portChangeScript([22, 2222], [2222], []), {
      etc: {
        '/etc/ssh/sshd_config.d/10-port.conf': 'Port 22\n',
        '/etc/ssh/sshd_config.d/notes.txt': 'Port 22\n',
        '/etc/fail2ban/jail.d/tolvanrik-sshd.conf': '[sshd]\nport     = 22\n',
      },
    })
    expect(result.stderr).toBe('')
    expect(result.code).toBe(0)
    expect(after(result, '/ssh/sshd_config')).toBe(
      `# BEGIN tolvanrik ports\nPort 22\nPort 2222\n# END tolvanrik ports\n${BASE_CONFIG.replace('Port 22', '# (tolvanrik) Port 22')}`,
    )
    expect(after(result, '/ssh/sshd_config.d/10-port.conf')).toBe('# (tolvanrik) Port 22\n')
    expect(result.etcChanges['/ssh/sshd_config.d/notes.txt']).toBeUndefined()
    expect(after(result, '/fail2ban/jail.d/tolvanrik-sshd.conf')).toBe('[sshd]\nport = 22,2222\n')
    expect(after(result, '/ssh/.tolvanrik-backup.tar')).toBeDefined()
    expect(result.calls).toEqual(
      expect.arrayContaining(['ufw allow 2222/tcp', 'service ssh reload', 'fail2ban-client reload']),
    )
    expect(result.calls.filter((call) => call.startsWith('ufw delete'))).toEqual([])
    expect(result.stdout).toContain('Opened port 2222 in ufw\nsshd now listens on: 22, 2222\n')
  })

  it('finishes on the new port alone: one block, the old port closed', () => {
    const result = run(both(portChangeScript([22, 2222], [2222], []), portChangeScript([2222], [], [22])))
    expect(result.stderr).toBe('')
    expect(result.code).toBe(0)
    const config = after(result, '/ssh/sshd_config')
    expect(config.startsWith('# BEGIN tolvanrik ports\nPort 2222\n# END tolvanrik ports\n')).toBe(true)
    expect(config.match(/BEGIN tolvanrik/g)).toHaveLength(1)
    expect(config).toContain('# (tolvanrik) Port 22\n')
    expect(result.calls).toEqual(expect.arrayContaining(['ufw delete allow 22/tcp', 'ufw delete allow OpenSSH']))
    expect(result.stdout).toContain('Closed port 22 in ufw')
  })

  it('restores the configuration of before the change and closes the added port', () => {
    const result = run(both(portChangeScript([22, 2222], [2222], []), restoreSshScript([2222])))
    expect(result.code).toBe(0)
    expect(Object.keys(result.etcChanges)).toEqual(['/ssh/.tolvanrik-backup.tar'])
    expect(result.calls).toContain('ufw delete allow 2222/tcp')
    expect(result.stdout).toContain('Previous SSH configuration restored')
  })

  it('a configuration sshd -t rejects is rolled back byte for byte, with the first error in the last line', () => {
    const result = run(portChangeScript([22, 2222], [2222], []), {
      etc: { '/etc/ssh/sshd_config.d/20-bad.conf': 'Port 22\nNoSuchOption yes\n' },
    })
    expect(result.code).toBe(1)
    expect(lastLine(result)).toBe(
      'sshd rejected the new configuration, changes rolled back: /etc/ssh/sshd_config.d/20-bad.conf: line 2: Bad configuration option: NoSuchOption',
    )
    expect(Object.keys(result.etcChanges)).toEqual(['/ssh/.tolvanrik-backup.tar'])
    expect(result.calls).not.toContain('service ssh reload')
  })

  it('a port that does not listen after the reload puts the old configuration back and reloads it', () => {
    const result = run(portChangeScript([22, 2222], [2222], []), { deaf: ':2222 ' })
    expect(result.code).toBe(1)
    expect(lastLine(result)).toBe('sshd is not listening on port 2222 after the reload, changes rolled back')
    expect(Object.keys(result.etcChanges)).toEqual(['/ssh/.tolvanrik-backup.tar'])
    expect(result.calls.filter((call) => call === 'service ssh reload')).toHaveLength(2)
  })

  it('a drop-in that cannot be edited restores what was already edited', () => {
    const result = run(portChangeScript([22, 2222], [2222], []), {
      etc: { '/etc/ssh/sshd_config.d/10-port.conf': 'Port 22\n' },
      readOnly: ['/etc/ssh/sshd_config.d/10-port.conf'],
    })
    expect(result.code).toBe(1)
    expect(lastLine(result)).toBe('Could not edit /etc/ssh/sshd_config.d/10-port.conf')
    expect(result.etcChanges['/ssh/sshd_config']).toBeUndefined()
  })

  it('refuses a begin marker without its end before touching anything', () => {
    const broken = `# BEGIN tolvanrik ports\nPort 2222\n${BASE_CONFIG}`
    const result = run(portChangeScript([22, 2222], [2222], []), { etc: { '/etc/ssh/sshd_config': broken } })
    expect(result.code).toBe(1)
    expect(lastLine(result)).toBe(
      '/etc/ssh/sshd_config has a line "# BEGIN tolvanrik ports" without its "# END tolvanrik ports" line after it. Fix the file by hand first.',
    )
    expect(result.etcChanges).toEqual({})
    expect(result.calls.filter((call) => call.startsWith('ufw allow'))).toEqual([])

    const login = run(sshLoginScript('no', true), {
      etc: { '/etc/ssh/sshd_config': `${BASE_CONFIG}# BEGIN tolvanrik auth\nPermitRootLogin yes\n` },
    })
    expect(login.code).toBe(1)
    expect(login.etcChanges).toEqual({})
  })

  it('stops before any change when another program holds the port or a ListenAddress sets its own', () => {
    const busy = run(portChangeScript([22, 2222], [2222], []), {
      etc: { '/etc/other-listeners': 'LISTEN 0 128 0.0.0.0:2222 0.0.0.0:* users:(("nginx",pid=7,fd=6))\n' },
    })
    expect([busy.code, lastLine(busy)]).toEqual([1, 'Port 2222 is already used by another program'])
    expect(busy.etcChanges).toEqual({})

    const listen = run(portChangeScript([22, 2222], [2222], []), {
      etc: { '/etc/ssh/sshd_config.d/30-listen.conf': 'ListenAddress [::1]:22\n' },
    })
    expect(lastLine(listen)).toBe('A ListenAddress line in the SSH config sets its own port. Change the port by hand.')
    expect(listen.etcChanges).toEqual({})
  })

  it('writes the login settings sshd accepts, replacing an earlier block', () => {
    const result = run(both(sshLoginScript('yes', true), sshLoginScript('prohibit-password', false)))
    expect(result.stderr).toBe('')
    expect(result.code).toBe(0)
    expect(after(result, '/ssh/sshd_config')).toBe(
      `# BEGIN tolvanrik auth\nPermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n# END tolvanrik auth\n${BASE_CONFIG}`,
    )
    expect(result.stdout).toContain('SSH login settings applied')
  })

  it('socket-activated sshd is reloaded through systemd and its socket', () => {
    const systemctl = '[ "$1" = is-active ] && [ "$3" = ssh.socket ] && exit 0\nexit 0'
    const result = run(portChangeScript([22, 2222], [2222], []), { systemd: true, stubs: { systemctl } })
    expect(result.code).toBe(0)
    const reloads = result.calls.filter((call) => /^systemctl (daemon-reload|restart|reload)/.test(call))
    expect(reloads).toEqual(['systemctl daemon-reload', 'systemctl restart ssh.socket'])
  })

  it('without a firewall nothing is opened or said, and a missing backup cannot be restored', () => {
    const result = run(portChangeScript([22, 2222], [2222], []), { stubs: { ufw: 'exit 0' } })
    expect(result.code).toBe(0)
    expect(result.stdout).not.toMatch(/Opened port/)
    const restore = run(restoreSshScript([]))
    expect([restore.code, lastLine(restore)]).toEqual([1, 'No backup to restore'])
  })
})

if (unavailable) it.skip(`sshd scripts in the sandbox: ${unavailable}`, () => {})
