import { sshEndpoint } from '../overview/sshPorts.js'
import { describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import {
  addRuleCommand,
  chainRules,
  deleteRuleCommand,
  detailedViewCommand,
  iptablesWords,
  parseIptables,
  saveCommand,
  setPolicyCommand,
  deleteQuestion,
  ruleLetsSshIn,
} from './iptables.js'

// Captured in a network namespace of its own: rules with comments, a chain
// named "x;id>f", a chain without rules, and the chains ufw makes.
const state = (name) => parseIptables(readFixture(import.meta.url, name))

describe('parsing -S', () => {
  it('reads the policies and the rules, chains with a policy first', () => {
    const listed = state('iptables.txt')
    expect(Object.fromEntries(listed.policies)).toEqual({ INPUT: 'ACCEPT', FORWARD: 'DROP', OUTPUT: 'ACCEPT' })
    expect(listed.chains).toEqual(['INPUT', 'FORWARD', 'OUTPUT', 'LOGDROP', 'x;id>f'])
    expect(chainRules(listed, 'INPUT').length).toBe(5)
    expect(chainRules(listed, 'x;id>f')[0]).toEqual({
      chain: 'x;id>f',
      spec: '-p tcp -m tcp --dport 9 -j DROP',
      raw: '-A x;id>f -p tcp -m tcp --dport 9 -j DROP',
    })
    expect(state('iptables-ufw.txt').chains.slice(0, 4)).toEqual(['INPUT', 'FORWARD', 'OUTPUT', 'ufw-after-input'])
  })

  it('reads a quoted comment as one word, backslashes taken literally', () => {
    const rules = chainRules(state('iptables.txt'), 'INPUT')
    expect(iptablesWords(rules[3].spec)).toContain('web server')
    expect(iptablesWords(rules[4].spec)).toContain('say "hi" \\ there')
  })
})

describe('commands', () => {
  it.each([
    [
      false,
      { chain: 'INPUT', target: 'ACCEPT', proto: 'udp', port: '5432', source: '10.0.0.0/8', pos: 'I' },
      "iptables -I INPUT -p udp -s '10.0.0.0/8' --dport '5432' -j ACCEPT",
    ],
    [
      true,
      { chain: 'OUTPUT', target: 'DROP', proto: 'icmp', port: '80', pos: 'A' },
      'ip6tables -A OUTPUT -p icmp -j DROP',
    ],
    [
      false,
      { chain: 'FORWARD', target: 'REJECT', proto: 'all', port: '80', comment: 'no web', pos: 'A' },
      "iptables -A FORWARD -m comment --comment 'no web' -j REJECT",
    ],
  ])('add rule (v6 %s) %j', (v6, values, command) => {
    expect(String(addRuleCommand(v6, values))).toBe(command)
  })

  it('refuses a chain, target or position not in its list', () => {
    const good = { chain: 'INPUT', target: 'ACCEPT', proto: 'tcp', pos: 'I' }
    for (const bad of [{ chain: 'x;id' }, { target: 'LOG' }, { pos: 'D' }, { proto: 'sctp' }]) {
      expect(() => addRuleCommand(false, { ...good, ...bad })).toThrow()
    }
  })

  it('quotes the listed chain and every word of the rule when deleting or setting a policy', () => {
    const listed = state('iptables.txt')
    expect(String(deleteRuleCommand(false, chainRules(listed, 'x;id>f')[0]))).toBe(
      "iptables -D 'x;id>f' '-p' 'tcp' '-m' 'tcp' '--dport' '9' '-j' 'DROP'",
    )
    expect(String(deleteRuleCommand(true, chainRules(listed, 'INPUT')[3]))).toBe(
      "ip6tables -D 'INPUT' '-p' 'tcp' '-m' 'tcp' '--dport' '80' '-m' 'comment' '--comment' 'web server' '-j' 'ACCEPT'",
    )
    expect(String(setPolicyCommand(false, 'x;id>f', 'DROP'))).toBe("iptables -P 'x;id>f' DROP")
    expect(() => setPolicyCommand(false, 'INPUT', 'REJECT')).toThrow()
  })

  it('saves and shows with the tool of the address family', () => {
    expect(String(saveCommand(true))).toMatch(/\nsave_rules 6 \|\| \{ echo "\$E" >&2; exit 1; \}$/)
    expect(String(saveCommand(false))).toMatch(/\nsave_rules 4 \|\|/)
    expect(String(detailedViewCommand(true))).toBe('ip6tables -L -n -v --line-numbers')
  })
})

describe('the rule that lets SSH in', () => {
  const input = (spec) => ({ chain: 'INPUT', spec, raw: `-A INPUT ${spec}` })
  it.each([
    ['-p tcp -m tcp --dport 22 -j ACCEPT', 22, true],
    ['-p tcp -m multiport --dports 80,22 -j ACCEPT', 22, true],
    ['-p tcp -m tcp --dport 2000:3000 -j ACCEPT', 2222, true],
    ['-p udp -m udp --dport 22 -j ACCEPT', 22, false],
    ['-p tcp -m tcp --dport 22 -j DROP', 22, false],
    ['-p tcp -m tcp --dport 80 -j ACCEPT', 22, false],
  ])('%s, SSH on %i: %s', (spec, port, lets) => {
    expect(ruleLetsSshIn(input(spec), port)).toBe(lets)
  })

  it('deleting it says so, and whether another rule still accepts it', () => {
    const ssh = input('-p tcp -m tcp --dport 22 -j ACCEPT')
    const state = { rules: [ssh], policies: new Map([['INPUT', 'DROP']]) }
    const at22 = sshEndpoint(22, [22])
    expect(deleteQuestion(state, ssh, at22)).toMatchObject({
      title: 'Delete the SSH rule?',
      confirmText: 'Delete anyway',
    })
    expect(deleteQuestion(state, ssh, at22).message).toContain('No other rule accepts it')
    // Behind a port forward the rule for sshd's port is the one that matters.
    expect(deleteQuestion(state, ssh, sshEndpoint(2222, [22])).message).toContain(
      'accepts port 22, which sshd listens on (this app connects on 2222, forwarded to it)',
    )
    const web = input('-p tcp -m tcp --dport 80 -j ACCEPT')
    expect(deleteQuestion(state, web, at22)).toEqual({ title: 'Delete rule?', message: web.raw, confirmText: 'Delete' })
  })
})
