// The port change and its revert cut off at every command by a KILL, which
// leaves no trap to run, and two changes and an undo interleaved: in the
// sandbox, with the real sshd -t and -T and iptables for real.
import { describe, expect, it } from 'vitest'
import { sh } from '../../shell.js'
import {
  firewallPrelude,
  portChangeScript,
  portChangeSteps,
  restoreSshScript,
  restoreSteps,
  sshdPrelude,
} from './sshdScripts.js'
import { parseStatus, sshChangeProbe } from './statusProbe.js'
import { sshdSandboxUnavailable, useSshdSandbox } from './testing/sshdSandbox.js'

const unavailable = sshdSandboxUnavailable()

describe.skipIf(unavailable)('SSH changes cut off or interleaved', () => {
  const run = useSshdSandbox()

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
ports() { /usr/sbin/sshd -T 2>/dev/null | awk '$1 == "port" { print $2 }' | sort -n -u | tr '\n' ' '; }
# Saved rules are compared without iptables-save's dated comments and counters.
sum() { case "$1" in */sysconfig/*) sed '/^#/d; s/\[[0-9]*:[0-9]*\]//' "$1" ;; *) cat "$1" ;; esac | md5sum | cut -c 1-32; }
live() { iptables -S INPUT | sed -n 's/.*--dport \([0-9]*\) -j ACCEPT.*/\1/p' | sort -n | tr '\n' ' '; }
k=0
while [ -f "/etc/cuts/$k.sh" ]; do
  rm -rf /etc/ssh && cp -a /tmp/orig/ssh /etc/ssh && cp /tmp/orig/rules /etc/sysconfig/iptables && iptables-restore < /tmp/orig/live || exit 1
  sh "/etc/cuts/$k.sh" >/dev/null 2>&1
  echo "@@ $k"
  for f in FILES; do echo "file $f $(sum "$f")"; done
  echo "ports $(ports)"; echo "live $(live)"
  echo "litter $(ls -A /etc/ssh /etc/ssh/sshd_config.d /etc/sysconfig | grep -cE 'tolvanrik-replace')"
  sh /etc/cuts/probe.sh > /tmp/probe; echo "probe $(base64 -w 0 < /tmp/probe)"
  if grep -qx unfinished /tmp/probe; then
    sh /etc/cuts/restore.sh >/dev/null 2>&1; echo "restored $?"
    echo "restored-file $(sum /etc/ssh/sshd_config)"; echo "restored-ports $(ports)"; echo "restored-live $(live)"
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
})

if (unavailable) it.skip(`sshd changes in the sandbox: ${unavailable}`, () => {})
