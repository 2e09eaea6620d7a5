import { describe, expect, it } from 'vitest'
import { sh } from '../../shell.js'
import {
  firewallPrelude,
  portChangeScript,
  portChangeSteps,
  restoreSshScript,
  sshLoginScript,
  sshdPrelude,
} from './sshdScripts.js'
import { BASE_CONFIG, sshdSandboxUnavailable, useSshdSandbox } from './testing/sshdSandbox.js'
import { saveCommand } from '../firewall/iptables.js'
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

const unavailable = sshdSandboxUnavailable()

describe.skipIf(unavailable)('the scripts against a copy of /etc/ssh and the real sshd -t', () => {
  const run = useSshdSandbox()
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

  it('the Firewall page saves iptables rules only where the boot loads them, and writes them whole', () => {
    const none = run(saveCommand(false))
    expect([none.code, lastLine(none)]).toEqual([
      1,
      'Nothing on this server loads saved iptables rules at boot: install iptables-persistent (Debian, Ubuntu) or iptables-services (Red Hat family) first',
    ])
    expect(none.etcChanges).toEqual({})
    const saved = run(sh.join([sh.script('iptables -A INPUT -p tcp --dport 2222 -j ACCEPT'), saveCommand(false)]), {
      etc: { '/etc/sysconfig/iptables': '*filter\nCOMMIT\n' },
    })
    expect(saved.code, saved.stderr).toBe(0)
    expect(after(saved, '/sysconfig/iptables')).toMatch(/--dport 2222 -j ACCEPT\nCOMMIT\n/)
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
