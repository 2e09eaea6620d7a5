// ufw and iptables changes for real, inside a network and mount namespace of
// this test (with copies of /etc/ufw and /etc/default/ufw bound over the real
// ones, and IP forwarding set in the namespace), never on this machine's own
// firewall or files.
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { holdNamespace, namespaceUnavailable } from '../overview/testing/namespace.js'
import { withAccessLock } from '../overview/accessLock.js'
import { SSH_PORTS_PROBE, parseSshPorts, sshEndpoint } from '../overview/sshPorts.js'
import {
  parseIptables,
  chainRules,
  addRuleCommand as iptablesAdd,
  deleteRuleCommand,
  setPolicyCommand,
} from './iptables.js'
import {
  UFW_DISABLE_COMMAND,
  UFW_ENABLE_COMMAND,
  UFW_STATE_COMMAND,
  addRuleCommand,
  defaultsCommand,
  deleteNumberedCommand,
  deletePendingCommand,
  enableUfw,
  parseUfwState,
  sshAllowed,
  sshRuleCommand,
} from './ufw.js'

const unavailable = namespaceUnavailable(['/usr/sbin/ufw', '/usr/sbin/iptables', '/usr/sbin/sshd'])
const machineDefaults = existsSync('/etc/default/ufw') ? readFileSync('/etc/default/ufw', 'utf8') : null

// Each ufw call starts Python: on a loaded machine a test of a dozen calls
// takes minutes, so the bounds are wide.
const SLOW = 600000

describe.skipIf(unavailable)('inside a namespace of its own', () => {
  let ns
  let folder
  // Runs a script in the held namespace; answers its output, throws on
  // failure. Without blocking the worker: a test may take minutes.
  const run = (script) => ns.runOkAsync(script)
  const ufw = async () => parseUfwState(await run(UFW_STATE_COMMAND))
  const iptables = async () => parseIptables(await run('iptables -S'))

  beforeAll(async () => {
    // /run of its own: the access lock and iptables' lock are the namespace's.
    ns = await holdNamespace({ copies: ['/etc/ufw', '/etc/default/ufw', '/etc/ssh'], tmpfs: ['/run'] })
    folder = ns.folder
  }, SLOW)
  afterAll(() => ns?.stop())

  it(
    "works on copies: the machine's own ufw files stay as they were",
    async () => {
      await run('ufw default reject incoming >/dev/null')
      expect(await run('grep ^DEFAULT_INPUT_POLICY /etc/default/ufw')).toBe('DEFAULT_INPUT_POLICY="REJECT"\n')
      expect(readFileSync('/etc/default/ufw', 'utf8')).toBe(machineDefaults)
      await run('ufw default deny incoming >/dev/null')
    },
    SLOW,
  )

  it(
    'adds, guards, enables, deletes and disables ufw rules',
    async () => {
      expect(await ufw()).toMatchObject({ active: false, added: [] })
      await run(addRuleCommand({ action: 'allow', dir: 'out', port: '22', proto: 'tcp', from: '' }))
      await run(
        addRuleCommand({
          action: 'allow',
          dir: 'in',
          port: '5432',
          proto: 'tcp',
          from: '10.0.0.0/8',
          comment: 'db server',
        }),
      )
      let state = await ufw()
      expect(state.added).toEqual([
        'ufw allow out 22/tcp',
        "ufw allow from 10.0.0.0/8 to any port 5432 proto tcp comment 'db server'",
      ])
      // An outbound rule for the port does not let SSH in.
      expect(sshAllowed(state, 22)).toBe(false)
      await run(sshRuleCommand(22))
      expect(sshAllowed(await ufw(), 22)).toBe(true)

      await run(deletePendingCommand(state.added[1]))
      expect((await ufw()).added).toHaveLength(2)

      await run(defaultsCommand({ incoming: 'reject', outgoing: 'allow', routed: 'deny' }))
      await run(UFW_ENABLE_COMMAND)
      state = await ufw()
      // Routing shows as disabled while the namespace does not forward.
      expect(state).toMatchObject({ active: true, defaults: 'reject (incoming), allow (outgoing), disabled (routed)' })
      expect(state.rules[0]).toMatchObject({ num: 1, to: '22/tcp', dir: 'OUT' })
      expect(state.rules[1]).toMatchObject({
        num: 2,
        to: '22/tcp',
        action: 'ALLOW',
        dir: 'IN',
        comment: 'SSH (added by Tolvanrik)',
      })
      expect(await run('iptables -S ufw-user-input')).toContain('--dport 22')

      const count = state.rules.length
      await run(deleteNumberedCommand(1))
      expect((await ufw()).rules).toHaveLength(count - 2 + 1)
      await run(UFW_DISABLE_COMMAND)
      expect((await ufw()).active).toBe(false)
    },
    SLOW,
  )

  it(
    'a failed SSH rule stops enabling: ufw stays inactive, and the failure reaches the caller',
    async () => {
      // ufw cannot write its rules file, so adding the rule fails for real.
      await run('mount --bind /etc/ufw/user.rules /etc/ufw/user.rules && mount -o remount,bind,ro /etc/ufw/user.rules')
      try {
        const confirm = vi.fn(async () => true)
        const sudo = (command) => run(command)
        await expect(enableUfw({ state: await ufw(), ssh: sshEndpoint(2222, [2222]), sudo, confirm })).rejects.toThrow(
          /ufw allow 2222\/tcp/,
        )
        expect(confirm).toHaveBeenCalledWith('SSH is not allowed', expect.any(String), expect.any(Object))
        expect((await ufw()).active).toBe(false)
      } finally {
        await run('umount /etc/ufw/user.rules')
      }
    },
    SLOW,
  )

  it(
    'adds and deletes iptables rules, a comment of two words and an odd chain name intact',
    async () => {
      await run(
        iptablesAdd(false, {
          chain: 'INPUT',
          target: 'ACCEPT',
          proto: 'tcp',
          port: '80',
          comment: 'web server',
          pos: 'A',
        }),
      )
      await run(
        iptablesAdd(false, {
          chain: 'INPUT',
          target: 'ACCEPT',
          proto: 'udp',
          port: '5432',
          source: '10.0.0.0/8',
          pos: 'I',
        }),
      )
      let state = await iptables()
      const rules = chainRules(state, 'INPUT')
      expect(rules.map((rule) => rule.spec)).toEqual(
        expect.arrayContaining([
          '-s 10.0.0.0/8 -p udp -m udp --dport 5432 -j ACCEPT',
          '-p tcp -m tcp --dport 80 -m comment --comment "web server" -j ACCEPT',
        ]),
      )
      await run(
        deleteRuleCommand(
          false,
          rules.find((rule) => rule.spec.includes('web server')),
        ),
      )
      expect(chainRules(await iptables(), 'INPUT').some((rule) => rule.spec.includes('web server'))).toBe(false)

      // A chain named so that an unquoted name would run a command as root.
      const marker = join(folder, 'f')
      await run(`cd "${folder}" && iptables -N 'x;id>f' && iptables -A 'x;id>f' -p tcp --dport 9 -j DROP`)
      state = await iptables()
      await run(`cd "${folder}" && ${deleteRuleCommand(false, chainRules(state, 'x;id>f')[0])}`)
      expect(existsSync(marker)).toBe(false)
      expect(chainRules(await iptables(), 'x;id>f')).toEqual([])

      await run(setPolicyCommand(false, 'FORWARD', 'DROP'))
      expect((await iptables()).policies.get('FORWARD')).toBe('DROP')
      await run(setPolicyCommand(true, 'INPUT', 'DROP'))
      expect(parseIptables(await run('ip6tables -S')).policies.get('INPUT')).toBe('DROP')
    },
    SLOW,
  )

  it(
    'behind a port forward, enabling ufw lets in the port sshd listens on, not the forwarded one',
    async () => {
      await run(
        "printf 'Port 22\\nUsePAM no\\n' > /etc/ssh/sshd_config && rm -f /etc/ssh/sshd_config.d/*.conf && ufw --force reset >/dev/null",
      )
      // This app connects on 2222; a forwarder in front hands it to sshd's 22.
      const ssh = sshEndpoint(2222, parseSshPorts(await run(SSH_PORTS_PROBE)))
      expect(ssh).toMatchObject({ ports: [22], forwarded: true })
      const confirm = vi.fn(async () => true)
      const sudo = (command) => run(withAccessLock(command))
      expect(await enableUfw({ state: await ufw(), ssh, sudo, confirm })).toBe(true)
      expect(confirm).toHaveBeenCalledWith(
        'SSH is not allowed',
        expect.stringContaining('No rule allows SSH (port 22 (this app connects on 2222, forwarded))'),
        expect.objectContaining({ confirmText: 'Allow 22/tcp and enable' }),
      )
      const state = await ufw()
      expect(state.active).toBe(true)
      expect([sshAllowed(state, 22), sshAllowed(state, 2222)]).toEqual([true, false])
      expect(await run('iptables -S ufw-user-input')).toMatch(/--dport 22 -j ACCEPT/)
      await run(UFW_DISABLE_COMMAND)
    },
    SLOW,
  )
})
