import { spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { beforeAll, afterAll, describe, expect, it } from 'vitest'
import { sh } from '../../shell.js'
import {
  firewallPrelude,
  portChangeScript,
  portChangeSteps,
  restoreSshScript,
  restoreSteps,
  sshLoginScript,
  sshdPrelude,
} from './sshdScripts.js'
import { runSandboxed, sandboxUnavailable } from './testing/sandbox.js'
import { parseStatus, sshChangeProbe } from './statusProbe.js'
import { WAIT_FOR_UNDO } from './testing/undo.js'

const lines = (script) => String(script).split('\n')

describe('the script texts', () => {
  it('start with the preludes, each beginning with a line feed', () => {
    // The access lock comes first: nothing runs before it is held.
    expect(String(sshdPrelude).startsWith('\nK=/run/tolvanrik-access.lock\n')).toBe(true)
    // FW is set empty in the first, which the undo reads; the second detects the tool.
    expect(String(firewallPrelude).startsWith('\nif command -v ufw >/dev/null 2>&1 && ufw status')).toBe(true)
    const script = String(portChangeScript([22], [], []))
    expect(script.startsWith(`${sshdPrelude}\n${firewallPrelude}\n`)).toBe(true)
    expect(String(sshLoginScript('no', true)).includes('fw_open()')).toBe(false)
  })

  it('adding a port checks, labels and opens it before the backup, and proves every port listens', () => {
    const body = lines(portChangeScript([22, 2222], [2222], [])).slice(
      lines(`${sshdPrelude}\n${firewallPrelude}`).length,
    )
    // Every step that fails stops the script.
    const stops = (text) => `${text} || fail "\${E:-The change stopped at a step that failed}"`
    expect(body.slice(1)).toEqual([
      stops('check_block ports'),
      stops('! in_use 2222 || fail "Port 2222 is already used by another program"'),
      expect.stringMatching(/^WANT="22 2222"; DROP=""; for L in \$\(sshd_ports\)/),
      expect.stringMatching(/^\[ -z "\$DROP" \] \|\| fw_lasting \|\| fail "sshd keeps listening on its old port: /),
      stops('selinux_allow 2222'),
      stops('fw_open 2222'),
      stops('[ -z "$OPENED$EXTRA" ] || fw_commit'),
      stops('backup'),
      'set_block ports "Port 22',
      stops('Port 2222" ports'),
      stops('comment_dropins'),
      stops('apply'),
      stops('wait_listening "$WANT" || fail "sshd is not listening on port $MISSING after the reload"'),
      stops('proven'),
      expect.stringMatching(/^L=\$\(sshd_ports\); echo "sshd now listens on: /),
      expect.stringMatching(/^F2B=\/etc\/fail2ban\/jail.d\/tolvanrik-sshd.conf; .*port = 22,2222\//),
      stops('true'),
    ])
  })

  it('switching ports adds nothing, saves no rules before the backup and closes the old port once the new one is let in', () => {
    const text = String(portChangeScript([2222], [], [22]))
    expect(text).not.toMatch(/^(! in_use|selinux_allow|fw_open|\[ -z "\$OPENED\$EXTRA" \]) /m)
    expect(text).toMatch(/\nbackup \|\| fail/)
    expect(text).toMatch(
      /\nfor L in \$WANT; do .*fw_allows "\$L" \|\| fail .*\nfw_close 22 \|\| fail .*\nfw_commit \|\| fail .*\nF2B=/,
    )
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
    // The port it opened is closed again.
    expect(result.calls).toEqual(expect.arrayContaining(['ufw allow 2222/tcp', 'ufw delete allow 2222/tcp']))
  })

  it('a drop-in that cannot be edited restores what was already edited', () => {
    const result = run(portChangeScript([22, 2222], [2222], []), {
      etc: { '/etc/ssh/sshd_config.d/10-port.conf': 'Port 22\n' },
      readOnly: ['/etc/ssh/sshd_config.d/10-port.conf'],
    })
    expect(result.code).toBe(1)
    expect(lastLine(result)).toBe('Could not edit /etc/ssh/sshd_config.d/10-port.conf, changes rolled back')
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

  it('keys only is refused, naming them, while Match blocks let passwords back in', () => {
    const allowing = run(sshLoginScript('prohibit-password', false), {
      etc: {
        '/etc/ssh/sshd_config.d/50-deploy.conf':
          'Match User deploy\n  PasswordAuthentication yes\nMatch Address 10.0.0.0/8\n  kbdinteractiveauthentication=yes\n',
      },
    })
    expect([allowing.code, lastLine(allowing)]).toEqual([
      1,
      'Match blocks still allow password logins: /etc/ssh/sshd_config.d/50-deploy.conf: Match User deploy; /etc/ssh/sshd_config.d/50-deploy.conf: Match Address 10.0.0.0/8. Change them first, or keep passwords on',
    ])
    expect(allowing.etcChanges).toEqual({})

    const closed = run(sshLoginScript('prohibit-password', false), {
      etc: { '/etc/ssh/sshd_config.d/50-deploy.conf': 'Match User deploy\n  PasswordAuthentication no\n' },
    })
    expect(closed.code).toBe(0)
    // With passwords on, Match blocks are no concern.
    const open = run(sshLoginScript('yes', true), {
      etc: { '/etc/ssh/sshd_config.d/50-deploy.conf': 'Match User deploy\n  PasswordAuthentication yes\n' },
    })
    expect(open.code).toBe(0)
  })

  it("names the distribution's fail2ban jail, which still watches its own port", () => {
    const result = run(portChangeScript([22, 2222], [2222], []), {
      stubs: { 'fail2ban-client': '[ "$1 $2" = "status sshd" ] && exit 0\nexit 1' },
    })
    expect(result.code).toBe(0)
    expect(result.stdout).toContain(
      "fail2ban's sshd jail still watches the port its own settings name: save the settings under Fail2ban to watch port 22,2222",
    )
  })

  // firewalld as its commands answer (a booted firewalld is not here): the
  // permanent and the running configuration each get their own command, and
  // nothing reloads, which would drop rules that exist only at runtime.
  it('firewalld: runtime and permanent rules each changed on their own, never a reload', () => {
    const firewalld = [
      'case "$*" in',
      '  --state) exit 0 ;;',
      '  "-q --permanent --query-port=2222/tcp") grep -qx "firewall-cmd -q --permanent --add-port=2222/tcp" /out/stubs.log; exit $? ;;',
      '  "-q --query-port=2222/tcp") grep -qx "firewall-cmd -q --add-port=2222/tcp" /out/stubs.log; exit $? ;;',
      '  *--query*) exit 1 ;;',
      'esac',
      'exit 0',
    ].join('\n')
    const result = run(both(portChangeScript([22, 2222], [2222], []), portChangeScript([2222], [], [22])), {
      stubs: { ufw: 'exit 0', 'firewall-cmd': firewalld },
    })
    expect(result.stderr).toBe('')
    expect(result.code).toBe(0)
    const calls = result.calls.filter(
      (call) => call.startsWith('firewall-cmd') && !call.includes('query') && call !== 'firewall-cmd --state',
    )
    expect(calls).toEqual([
      'firewall-cmd -q --permanent --add-port=2222/tcp',
      'firewall-cmd -q --add-port=2222/tcp',
      'firewall-cmd -q --permanent --remove-port=22/tcp',
      'firewall-cmd -q --permanent --remove-service=ssh',
      'firewall-cmd -q --remove-port=22/tcp',
      'firewall-cmd -q --remove-service=ssh',
    ])
    expect(result.stdout).toContain('Opened port 2222 in firewalld')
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

  it('comments out every form of Port line sshd reads, and reports the ports sshd -T then gives', () => {
    const result = run(portChangeScript([22, 2222], [2222], []), {
      etc: {
        '/etc/ssh/sshd_config.d/10-spaced.conf': 'Port = 2200\n',
        '/etc/ssh/sshd_config.d/11-glued.conf': '\tport=2201\n',
        '/etc/ssh/sshd_config.d/12-quoted.conf': 'Port "2202"\n',
      },
    })
    expect(result.stderr).toBe('')
    expect(after(result, '/ssh/sshd_config.d/10-spaced.conf')).toBe('# (tolvanrik) Port = 2200\n')
    expect(after(result, '/ssh/sshd_config.d/11-glued.conf')).toBe('# (tolvanrik) \tport=2201\n')
    expect(after(result, '/ssh/sshd_config.d/12-quoted.conf')).toBe('# (tolvanrik) Port "2202"\n')
    expect(result.stdout).toContain('sshd now listens on: 22, 2222\n')
  })

  it('a Port line it cannot reach (a file included from elsewhere) stops the change before the reload', () => {
    const result = run(portChangeScript([2222], [2222], []), {
      etc: {
        '/etc/ssh/sshd_config': `Include /etc/ssh/extra/*.conf\n${BASE_CONFIG}`,
        '/etc/ssh/extra/port.conf': 'Port 2200\n',
      },
    })
    expect(result.code).toBe(1)
    expect(lastLine(result)).toBe(
      'sshd would listen on 2200 2222 rather than 2222 (a Port line this app cannot change, perhaps in a file included from elsewhere), changes rolled back',
    )
    expect(Object.keys(result.etcChanges)).toEqual(['/ssh/.tolvanrik-backup.tar'])
    expect(result.calls).not.toContain('service ssh reload')
    expect(result.calls).toContain('ufw delete allow 2222/tcp')
  })

  it('says what it could not undo: a failed second reload, a port still open through another rule', () => {
    // The first reload works, the port does not listen, the reload of the rollback fails.
    const service = 'n=$(grep -c "^service" /out/stubs.log); [ "$n" -le 1 ]'
    const reload = run(portChangeScript([22, 2222], [2222], []), {
      deaf: ':2222 ',
      stubs: { service },
      // The init script of this machine's copy would answer in the stub's place.
      etc: { '/etc/init.d/ssh': 'exit 1\n' },
    })
    expect(lastLine(reload)).toBe(
      'sshd is not listening on port 2222 after the reload, and the previous configuration is back in place but sshd did not reload it',
    )

    // ufw still lets 22 in from a network after the rules of the exact forms are gone.
    const ufw = [
      'case "$1" in status) echo "Status: active"; echo; echo "To Action From"; echo "-- ------ ----"; echo "22 ALLOW 10.0.0.0/8"; echo "2222/tcp ALLOW Anywhere" ;; esac',
      'exit 0',
    ].join('\n')
    const close = run(both(portChangeScript([22, 2222], [2222], []), portChangeScript([2222], [], [22])), {
      stubs: { ufw },
    })
    expect(close.code).toBe(0)
    expect(close.stdout).toContain(
      'Port 22 stays open in ufw: a rule of another form lets it in (see the Firewall page)',
    )
    expect(close.stdout).not.toContain('Closed port 22')
  })

  // The sudo watcher's way: TERM to the script's process group, KILL to it two
  // seconds later. Here the script sends the TERM itself before step k, and a
  // helper outside the group sends the KILL soon after.
  describe('a TERM between any two steps of adding a port', () => {
    const steps = portChangeSteps([22, 2222], [2222], [])
    const at = (text) => steps.findIndex((step) => String(step).startsWith(`${text} ||`))
    const cases = steps.map((step, k) => [k, String(step).split('\n')[0].slice(0, 60)])
    const term = sh.script('P=$$; setsid sh -c "sleep 0.5; kill -KILL -$P" & kill -TERM 0; sleep 5')
    const interrupted = (k) => sh.join([sshdPrelude, firewallPrelude, ...steps.slice(0, k), term, ...steps.slice(k)])
    const harness = (k) =>
      sh`printf '%s' ${String(interrupted(k))} > /tmp/change.sh; setsid -w sh /tmp/change.sh; code=$?; ${WAIT_FOR_UNDO}; exit $code`

    it.each(cases)(
      'before step %i (%s): what was done is undone, or the proven change stays',
      (k) => {
        const result = run(harness(k), { etc: { '/etc/ssh/sshd_config.d/10-port.conf': 'Port 22\n' } })
        expect(result.code).not.toBe(0)
        const opened = result.calls.filter((call) => call === 'ufw allow 2222/tcp').length
        const closed = result.calls.filter((call) => call === 'ufw delete allow 2222/tcp').length
        const config = Object.keys(result.etcChanges).filter((path) => path !== '/ssh/.tolvanrik-backup.tar')
        if (k > at('proven')) {
          // Proven to listen: the change stands, as it would have without the TERM.
          expect(config).toEqual(['/ssh/sshd_config', '/ssh/sshd_config.d/10-port.conf'])
          expect([opened, closed]).toEqual([1, 0])
        } else {
          expect(config).toEqual([])
          expect(opened - closed).toBe(0)
          const reloads = result.calls.filter((call) => call === 'service ssh reload').length
          // A daemon that was reloaded is reloaded back.
          expect(reloads).toBe(k > at('apply') ? 2 : 0)
        }
      },
      300000,
    )
  })

  // A KILL leaves no trap to run: whatever the last command left must be
  // safe as it stands. One sandbox runs the script cut before each of its
  // commands in turn, each time from the same files and live rules, and
  // after each cut reads the files, the ports sshd would listen on, the live
  // rules and the probe; a cut the probe reports is then restored as the
  // Overview offers it.
  describe('a KILL before any command, with iptables for real and its rules saved', () => {
    const FILES = ['/etc/ssh/sshd_config', '/etc/ssh/sshd_config.d/10-port.conf', '/etc/sysconfig/iptables']
    const RULES = sh.script(
      'iptables -A INPUT -p tcp --dport 22 -j ACCEPT && iptables -A INPUT -j DROP && iptables-save > /etc/sysconfig/iptables',
    )
    const cut = (steps, k) =>
      sh.join([sshdPrelude, firewallPrelude, ...steps.slice(0, k), sh.script('kill -KILL $$'), ...steps.slice(k)])
    const HARNESS = String.raw`
mkdir -p /tmp/orig && cp -a /etc/ssh /tmp/orig/ && cp /etc/sysconfig/iptables /tmp/orig/rules && iptables-save > /tmp/orig/live || exit 1
ports() { /usr/sbin/sshd -T 2>/dev/null | awk '$1 == "port" { print $2 }' | sort -n | tr '\n' ' '; }
live() { iptables -S INPUT | sed -n 's/.*--dport \([0-9]*\) -j ACCEPT.*/\1/p' | sort -n | tr '\n' ' '; }
k=0
while [ -f "/etc/cuts/$k.sh" ]; do
  rm -rf /etc/ssh && cp -a /tmp/orig/ssh /etc/ssh && cp /tmp/orig/rules /etc/sysconfig/iptables && iptables-restore < /tmp/orig/live || exit 1
  sh "/etc/cuts/$k.sh" >/dev/null 2>&1
  echo "@@ $k"
  for f in FILES; do echo "file $f $(md5sum < "$f" | cut -c 1-32)"; done
  echo "ports $(ports)"; echo "live $(live)"
  echo "litter $(ls -A /etc/ssh /etc/ssh/sshd_config.d /etc/sysconfig | grep -cE 'tolvanrik-replace')"
  sh /etc/cuts/probe.sh > /tmp/probe; echo "probe $(base64 -w 0 < /tmp/probe)"
  if grep -qx unfinished /tmp/probe; then
    sh /etc/cuts/restore.sh >/dev/null 2>&1; echo "restored $?"
    echo "restored-file $(md5sum < /etc/ssh/sshd_config | cut -c 1-32)"; echo "restored-ports $(ports)"; echo "restored-live $(live)"
  fi
  k=$((k + 1))
done`.replace('FILES', FILES.join(' '))

    // before: what runs first; steps: the script's commands; restore: what
    // the Overview offers for a cut change.
    function killEverywhere({ before, steps, restore }) {
      const etc = { '/etc/ssh/sshd_config.d/10-port.conf': 'Port 22\n', '/etc/sysconfig/iptables': '' }
      for (let k = 0; k <= steps.length; k++) etc[`/etc/cuts/${k}.sh`] = String(cut(steps, k))
      etc['/etc/cuts/probe.sh'] = sshChangeProbe
      etc['/etc/cuts/restore.sh'] = String(restore)
      const result = run(sh.join([RULES, before, sh.script(HARNESS)].filter(Boolean)), {
        etc,
        stubs: { ufw: 'exit 0' },
        timeout: 900000,
      })
      expect(result.code, result.stderr).toBe(0)
      const cuts = []
      for (const line of result.stdout.split('\n')) {
        const [key, ...rest] = line.split(' ')
        if (key === '@@') cuts.push({ files: {} })
        else if (key === 'file') cuts.at(-1).files[rest[0]] = rest[1]
        else if (key === 'probe') cuts.at(-1).status = parseStatus(Buffer.from(rest[0] ?? '', 'base64').toString())
        else if (key) cuts.at(-1)[key] = rest.join(' ').trim()
      }
      expect(cuts).toHaveLength(steps.length + 1)
      return cuts
    }
    const words = (text) => text.split(' ').filter(Boolean).map(Number)
    const index = (steps, text) => steps.findIndex((step) => String(step).startsWith(text))

    // Cuts after `from` ran and before `to` ran leave a change the probe must report.
    function expectSafeCuts(cuts, { from, to, opened }) {
      const [old, whole] = [cuts[0].files, cuts.at(-1).files]
      expect(whole).not.toEqual(old)
      cuts.forEach((c, k) => {
        const where = `cut before command ${k}`
        for (const file of FILES) expect([old[file], whole[file]], `${where}: ${file}`).toContain(c.files[file])
        expect(c.litter, where).toBe('0')
        // A rule lets in every port sshd would listen on.
        for (const port of words(c.ports)) expect(words(c.live), `${where}: port ${port}`).toContain(port)
        const cutOff = k > from && k <= to
        expect([c.status.sshChange, c.status.sshChangeOpened], where).toEqual(
          cutOff ? ['unfinished', opened] : ['', []],
        )
        if (!cutOff) return
        expect([c.restored, c['restored-file']], `${where}, restored`).toEqual(['0', old['/etc/ssh/sshd_config']])
        for (const port of words(c['restored-ports'])) expect(words(c['restored-live'])).toContain(port)
        for (const port of opened) expect(words(c['restored-live'])).not.toContain(port)
      })
    }

    const add = portChangeSteps([22, 2222], [2222], [])
    const addAll = sh.join([sshdPrelude, firewallPrelude, ...add])

    it('adding a port', () => {
      const cuts = killEverywhere({ steps: add, restore: restoreSshScript([2222]) })
      expectSafeCuts(cuts, { from: index(add, 'backup'), to: index(add, 'proven'), opened: [2222] })
      expect(cuts.at(-1)).toMatchObject({ ports: '22 2222', live: '22 2222' })
    }, 900000)

    it('finishing on the new port alone', () => {
      const finish = portChangeSteps([2222], [], [22])
      const cuts = killEverywhere({
        before: sh`sh -c ${String(addAll)} >/dev/null || exit 1`,
        steps: finish,
        restore: restoreSshScript([]),
      })
      expectSafeCuts(cuts, { from: index(finish, 'backup'), to: index(finish, 'proven'), opened: [] })
      expect(cuts.at(-1)).toMatchObject({ ports: '2222', live: '2222' })
    }, 900000)

    it('Revert', () => {
      const revert = restoreSteps([2222])
      const cuts = killEverywhere({
        before: sh`sh -c ${String(addAll)} >/dev/null || exit 1`,
        steps: revert,
        restore: restoreSshScript([2222]),
      })
      // The marker goes down first, and the restore that is offered again is the same.
      const from = index(revert, '[ -f "$U" ] ||')
      const to = index(revert, 'rm -f "$U"')
      const [old, whole] = [cuts[0].files, cuts.at(-1).files]
      cuts.forEach((c, k) => {
        for (const file of FILES) expect([old[file], whole[file]], `cut ${k}: ${file}`).toContain(c.files[file])
        for (const port of words(c.ports)) expect(words(c.live), `cut ${k}: port ${port}`).toContain(port)
        const cutOff = k > from && k <= to
        expect(c.status.sshChange, `cut ${k}`).toBe(cutOff ? 'unfinished' : '')
        if (cutOff) expect([c.restored, c['restored-file']]).toEqual(['0', whole['/etc/ssh/sshd_config']])
      })
      expect(cuts.at(-1)).toMatchObject({ ports: '22', live: '22' })
    }, 900000)
  })

  // Two tabs change the port while the first change is cut off and its
  // detached undo runs; every firewall command takes a while. A watcher reads
  // the live rules, the ports sshd would listen on, and the rules again: a
  // port in the middle reading missing from both is a moment without a rule.
  it('two port changes and an undo interleaved, with a slow firewall: a rule for every port sshd listens on throughout', () => {
    const slow = 'sleep 0.3; exec /usr/sbin/iptables "$@"'
    const first = sh.join([
      sshdPrelude,
      firewallPrelude,
      ...portChangeSteps([22, 2222], [2222], []).flatMap((step) =>
        String(step).startsWith('apply ') ? [sh.script('touch /tmp/first-applied; sleep 30'), step] : [step],
      ),
    ])
    const second = portChangeScript([22, 2223], [2223], [])
    const revert = restoreSshScript([2222])
    const harness = sh.script(String.raw`
ports() { /usr/sbin/sshd -T 2>/dev/null | awk '$1 == "port" { print $2 }'; }
live() { /usr/sbin/iptables -S INPUT | sed -n 's/.*--dport \([0-9]*\) -j ACCEPT.*/\1/p'; }
( while [ ! -f /tmp/stop ]; do
    A=" $(live | tr '\n' ' ') "; P=$(ports); Z=" $(live | tr '\n' ' ') "
    for p in $P; do case "$A$Z" in *" $p "*) ;; *) echo "no rule for port $p"; esac; done
    sleep 0.05
  done > /tmp/gaps ) &
W=$!
setsid sh /etc/first.sh > /tmp/first.log 2>&1 & F=$!
while [ ! -f /tmp/first-applied ]; do sleep 0.1; done
kill -TERM -"$F"
sh /etc/second.sh > /tmp/second.log 2>&1 & S=$!
sleep 1
sh /etc/revert.sh > /tmp/revert.log 2>&1; R=$?
wait "$S"; echo "second $?"; echo "revert $R"
while pgrep -f '^/bin/sh -c .*tolvanrik-undo' >/dev/null; do sleep 0.2; done
touch /tmp/stop; wait "$W"
echo "ports $(ports | tr '\n' ' ')"; echo "live $(live | tr '\n' ' ')"
sed 's/^/gap /' /tmp/gaps | sort -u; sed 's/^/log /' /tmp/first.log /tmp/second.log /tmp/revert.log`)
    const result = run(
      sh.join([sh.script('iptables -A INPUT -p tcp --dport 22 -j ACCEPT && iptables -A INPUT -j DROP'), harness]),
      {
        etc: { '/etc/first.sh': String(first), '/etc/second.sh': String(second), '/etc/revert.sh': String(revert) },
        stubs: { ufw: 'exit 0', iptables: slow },
        timeout: 600000,
      },
    )
    const out = result.stdout
    expect(out.split('\n').filter((line) => line.startsWith('gap '))).toEqual([])
    expect(out).toMatch(/^second 0$/m)
    // The revert ran on the second change's backup: sshd is back on 22, and
    // no port that sshd listens on lost its rule on the way.
    expect(out).toMatch(/^ports 22 $/m)
    expect(out.match(/^live (.*)$/m)[1].split(' ')).toContain('22')
  }, 600000)

  describe('iptables for real', () => {
    const rules = sh.script('iptables -A INPUT -p tcp --dport 22 -j ACCEPT && iptables -A INPUT -j DROP')
    const change = (etc = {}) =>
      run(
        sh.join([
          rules,
          sh`sh -c ${String(portChangeScript([22, 2222], [2222], []))} || exit 1`,
          sh`sh -c ${String(portChangeScript([2222], [], [22]))}`,
        ]),
        { stubs: { ufw: 'exit 0' }, etc, after: 'iptables -S INPUT' },
      )

    it('rules that cannot be saved: the new port is opened for now only, and the old one is not given up', () => {
      const result = change()
      expect(result.stdout).toContain(
        'Opened port 2222 in iptables until the next reboot: the firewall rules would not survive a reboot',
      )
      expect(result.code).toBe(1)
      expect(lastLine(result)).toMatch(
        /^sshd keeps listening on its old port: the firewall rules would not survive a reboot .*Keep both ports/,
      )
      expect(result.after).toContain('--dport 22 -j ACCEPT')
      expect(after(result, '/ssh/sshd_config')).toMatch(/^# BEGIN tolvanrik ports\nPort 22\nPort 2222\n/)
    })

    it('rules that are saved: the old port is closed and the rules written to their file', () => {
      const result = change({ '/etc/sysconfig/iptables': '' })
      expect(result.stderr).toBe('')
      expect(result.code).toBe(0)
      expect(result.stdout).toContain('Opened port 2222 in iptables\n')
      expect(result.stdout).toContain('Closed port 22 in iptables\n')
      expect(result.after).not.toContain('--dport 22 ')
      expect(after(result, '/sysconfig/iptables')).toContain('--dport 2222 -j ACCEPT')
    })
  })
})

if (unavailable) it.skip(`sshd scripts in the sandbox: ${unavailable}`, () => {})
