// ufw and iptables changes for real, inside a network and mount namespace of
// this test (with a copy of /etc/ufw bound over the real one), never on this
// machine's own firewall.
import { spawn, spawnSync } from 'node:child_process'
import { cpSync, existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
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
  parseUfwState,
  sshAllowed,
  sshRuleCommand,
} from './ufw.js'

function unavailable() {
  if (process.getuid() !== 0) return 'namespaces need root'
  if (!existsSync('/usr/sbin/ufw') || !existsSync('/usr/sbin/iptables')) return 'ufw or iptables is not installed'
  if (spawnSync('unshare', ['-n', '-m', 'true']).status !== 0) return 'no namespaces here'
  return null
}

describe.skipIf(unavailable())('inside a namespace of its own', () => {
  let folder
  let holder
  // Runs a script in the held namespace; answers its output, throws on failure.
  const run = (script) => {
    const result = spawnSync('nsenter', ['-t', String(holder.pid), '-n', '-m', 'sh', '-c', String(script)], {
      encoding: 'utf8',
    })
    if (result.status !== 0) throw new Error(`${script}: ${result.stderr || result.stdout}`)
    return result.stdout
  }
  const ufw = () => parseUfwState(run(UFW_STATE_COMMAND))
  const iptables = () => parseIptables(run('iptables -S'))

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), 'tolvanrik-firewall-'))
    cpSync('/etc/ufw', join(folder, 'ufw'), { recursive: true })
    holder = spawn(
      'unshare',
      ['-n', '-m', 'sh', '-c', `mount --bind "$0/ufw" /etc/ufw && echo ready && exec sleep 600`, folder],
      {
        stdio: ['ignore', 'pipe', 'inherit'],
      },
    )
    await new Promise((resolve, reject) => {
      holder.stdout.once('data', resolve)
      holder.once('exit', () => reject(new Error('the namespace did not start')))
    })
    run('ip link set lo up')
  })
  afterAll(() => {
    holder?.kill('SIGKILL')
    if (folder) rmSync(folder, { recursive: true, force: true })
  })

  it('adds, guards, enables, deletes and disables ufw rules', () => {
    expect(ufw()).toMatchObject({ active: false, added: [] })
    run(addRuleCommand({ action: 'allow', dir: 'out', port: '22', proto: 'tcp', from: '' }))
    run(
      addRuleCommand({
        action: 'allow',
        dir: 'in',
        port: '5432',
        proto: 'tcp',
        from: '10.0.0.0/8',
        comment: 'db server',
      }),
    )
    let state = ufw()
    expect(state.added).toEqual([
      'ufw allow out 22/tcp',
      "ufw allow from 10.0.0.0/8 to any port 5432 proto tcp comment 'db server'",
    ])
    // An outbound rule for the port does not let SSH in.
    expect(sshAllowed(state, 22)).toBe(false)
    run(sshRuleCommand(22))
    expect(sshAllowed(ufw(), 22)).toBe(true)

    run(deletePendingCommand(state.added[1]))
    expect(ufw().added).toHaveLength(2)

    run(defaultsCommand({ incoming: 'reject', outgoing: 'allow', routed: 'deny' }))
    run(UFW_ENABLE_COMMAND)
    state = ufw()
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
    expect(run('iptables -S ufw-user-input')).toContain('--dport 22')

    const count = state.rules.length
    run(deleteNumberedCommand(1))
    expect(ufw().rules).toHaveLength(count - 2 + 1)
    run(UFW_DISABLE_COMMAND)
    expect(ufw().active).toBe(false)
  }, 60000)

  it('adds and deletes iptables rules, a comment of two words and an odd chain name intact', () => {
    run(
      iptablesAdd(false, {
        chain: 'INPUT',
        target: 'ACCEPT',
        proto: 'tcp',
        port: '80',
        comment: 'web server',
        pos: 'A',
      }),
    )
    run(
      iptablesAdd(false, {
        chain: 'INPUT',
        target: 'ACCEPT',
        proto: 'udp',
        port: '5432',
        source: '10.0.0.0/8',
        pos: 'I',
      }),
    )
    let state = iptables()
    const rules = chainRules(state, 'INPUT')
    expect(rules.map((rule) => rule.spec)).toEqual(
      expect.arrayContaining([
        '-s 10.0.0.0/8 -p udp -m udp --dport 5432 -j ACCEPT',
        '-p tcp -m tcp --dport 80 -m comment --comment "web server" -j ACCEPT',
      ]),
    )
    run(
      deleteRuleCommand(
        false,
        rules.find((rule) => rule.spec.includes('web server')),
      ),
    )
    expect(chainRules(iptables(), 'INPUT').some((rule) => rule.spec.includes('web server'))).toBe(false)

    // A chain named so that an unquoted name would run a command as root.
    const marker = join(folder, 'f')
    run(`cd "${folder}" && iptables -N 'x;id>f' && iptables -A 'x;id>f' -p tcp --dport 9 -j DROP`)
    state = iptables()
    run(`cd "${folder}" && ${deleteRuleCommand(false, chainRules(state, 'x;id>f')[0])}`)
    expect(existsSync(marker)).toBe(false)
    expect(chainRules(iptables(), 'x;id>f')).toEqual([])

    run(setPolicyCommand(false, 'FORWARD', 'DROP'))
    expect(iptables().policies.get('FORWARD')).toBe('DROP')
    run(setPolicyCommand(true, 'INPUT', 'DROP'))
    expect(parseIptables(run('ip6tables -S')).policies.get('INPUT')).toBe('DROP')
  }, 60000)
})
