// The port change against a real sshd that really reloads (through its init
// script), with ufw active for real, in a network and mount namespace of
// this test: the listening checks and the rollback meet real listeners.
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { sh } from '../../shell.js'
import { createPortChange } from './sshPort.js'
import { portChangeSteps, firewallPrelude, sshdPrelude } from './sshdScripts.js'
import { holdNamespace, namespaceUnavailable } from './testing/namespace.js'
import { WAIT_FOR_UNDO } from './testing/undo.js'

const unavailable = namespaceUnavailable(['/usr/sbin/sshd', '/usr/sbin/ufw', '/etc/init.d/ssh', '/usr/bin/ss'])

const CONFIG = [
  'Include /etc/ssh/sshd_config.d/*.conf',
  'Port 22',
  'PidFile /run/sshd.pid',
  'UsePAM no',
  'Subsystem sftp /usr/lib/openssh/sftp-server',
  '',
].join('\n')

describe.skipIf(unavailable)('a port change in a namespace with a real sshd and ufw', () => {
  let ns
  const listening = () =>
    ns
      .runOk('ss -ltn | awk \'NR > 1 { n = split($4, a, ":"); print a[n] }\' | sort -n -u')
      .split('\n')
      .filter(Boolean)
      .map(Number)
  const ufwRules = () => ns.runOk('ufw status numbered')
  const config = () => ns.runOk('cat /etc/ssh/sshd_config')
  const untilListening = async (ports) => {
    await vi.waitFor(() => expect(listening()).toEqual(ports), { timeout: 30000, interval: 200 })
  }

  beforeAll(async () => {
    ns = await holdNamespace({ copies: ['/etc/ssh', '/etc/ufw', '/etc/default/ufw'], tmpfs: ['/run'] })
    ns.runOk(
      sh`printf '%s' ${CONFIG} > /etc/ssh/sshd_config && rm -f /etc/ssh/sshd_config.d/*.conf /etc/ssh/.tolvanrik-backup.tar`,
    )
    ns.runOk('mkdir -p /run/sshd && /usr/sbin/sshd')
    ns.runOk('ufw allow 22/tcp >/dev/null && ufw --force enable >/dev/null')
    await untilListening([22])
  }, 120000)
  afterAll(() => {
    if (!ns) return
    ns.run('[ -f /run/sshd.pid ] && kill "$(cat /run/sshd.pid)"')
    ns.stop()
  })

  it('a failed login on the new port, then Revert: the old configuration, the firewall as before', async () => {
    const before = { config: config(), rules: ufwRules() }
    // A firewall upstream that drops the new port: sshd listens, yet no login gets through.
    ns.runOk('iptables -I OUTPUT 1 -p tcp --dport 2222 -j REJECT --reject-with tcp-reset')
    const session = {
      profile: { id: 'p1', name: 'ns', host: '127.0.0.1', port: 22, username: 'root', authMethod: 'key' },
      job: async (title, script) => {
        const result = await ns.runAsync(script, { timeout: 180000 })
        return { title, status: result.code === 0 ? 'success' : 'error', output: result.stdout + result.stderr }
      },
      sudo: async (script) => ns.runOk(script),
    }
    const testPort = async (_id, port) => {
      const scan = ns.run(sh`ssh-keyscan -T 5 -p ${String(port)} 127.0.0.1`)
      if (!scan.stdout.includes('ssh-')) throw new Error('Connection refused')
    }
    const toast = { ok: vi.fn(), err: vi.fn() }
    const done = vi.fn()
    const flow = createPortChange(
      { session, status: { sshPorts: [22], firewall: 'ufw' }, testPort, saveServer: vi.fn(), toast },
      done,
    )
    flow.state.newPort = '2222'
    await flow.change()
    expect(flow.state.lastJob.output).toContain('Opened port 2222 in ufw\n')
    expect(flow.state.lastJob.output).toContain('sshd now listens on: 22, 2222\n')
    expect([flow.state.step, flow.state.testError]).toEqual(['failed', 'Connection refused'])
    expect(listening()).toEqual([22, 2222])
    expect(ufwRules()).toMatch(/2222\/tcp +ALLOW IN/)

    await flow.revert()
    ns.runOk('iptables -D OUTPUT -p tcp --dport 2222 -j REJECT --reject-with tcp-reset')
    expect(flow.state.error).toBe('')
    expect(toast.ok).toHaveBeenCalledWith('Port change reverted')
    expect(done).toHaveBeenCalled()
    await untilListening([22])
    expect(config()).toBe(before.config)
    expect(ufwRules()).toBe(before.rules)
  }, 300000)

  it('a TERM after the reload, with the KILL two seconds later: the old configuration is in force again', async () => {
    const before = { config: config(), rules: ufwRules() }
    const steps = portChangeSteps([22, 2222], [2222], [])
    const at = steps.findIndex((step) => String(step).startsWith('proven ||'))
    expect(at).toBeGreaterThan(0)
    const term = sh.script('P=$$; setsid sh -c "sleep 2; kill -KILL -$P" & kill -TERM 0; sleep 30')
    const script = sh.join([sshdPrelude, firewallPrelude, ...steps.slice(0, at), term, ...steps.slice(at)])
    writeFileSync(join(ns.folder, 'change.sh'), String(script))
    const result = await ns.runAsync(
      sh`setsid -w sh ${join(ns.folder, 'change.sh')}; code=$?; ${WAIT_FOR_UNDO}; exit $code`,
      {
        timeout: 180000,
      },
    )
    expect(result.code).not.toBe(0)
    await untilListening([22])
    expect(config()).toBe(before.config)
    expect(ufwRules()).toBe(before.rules)
  }, 300000)
})

if (unavailable) it.skip(`port change in a namespace: ${unavailable}`, () => {})
