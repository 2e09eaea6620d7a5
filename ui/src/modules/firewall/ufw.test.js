import { sshEndpoint } from '../overview/sshPorts.js'
import { describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import {
  addRuleCommand,
  currentDefaults,
  deletePendingCommand,
  parseUfwState,
  sshAllowed,
  sshRuleCommand,
  ufwWords,
  deleteQuestion,
} from './ufw.js'

// Captured from ufw in a network and mount namespace of its own: fresh, with
// rules added while inactive, and enabled with more rules.
const state = (name) => parseUfwState(readFixture(import.meta.url, name))
const stateOf = ({ rules = [], added = [] }) => ({ active: rules.length > 0, rules, added })
const rule = (to, action = 'ALLOW', dir = 'IN') => ({ num: 1, to, action, dir, from: 'Anywhere', comment: '' })

describe('parsing the state', () => {
  it('reads an active firewall: defaults, logging and every numbered rule', () => {
    const active = state('ufw-active.txt')
    expect(active).toMatchObject({
      active: true,
      defaults: 'deny (incoming), allow (outgoing), disabled (routed)',
      logging: 'on (low)',
    })
    expect(active.rules.length).toBe(17)
    expect(active.rules[0]).toEqual({
      num: 1,
      to: '2222/tcp',
      action: 'ALLOW',
      dir: 'IN',
      from: 'Anywhere',
      comment: 'SSH',
    })
    expect(active.rules[1]).toMatchObject({ to: '22/tcp', dir: 'OUT' })
    expect(active.rules[4]).toMatchObject({ to: '5432/tcp', from: '10.0.0.0/8', comment: 'db server' })
    expect(active.rules[6]).toMatchObject({ to: 'OpenSSH', action: 'LIMIT' })
    expect(active.rules[15]).toMatchObject({ num: 16, to: '6000:6007/tcp (v6) on lo', from: 'Anywhere (v6)' })
  })

  it('reads the pending rules of an inactive firewall', () => {
    const inactive = state('ufw-inactive.txt')
    expect(inactive).toMatchObject({ active: false, defaults: '', logging: '', rules: [] })
    expect(inactive.added).toEqual([
      "ufw allow 2222/tcp comment 'SSH'",
      'ufw allow out 22/tcp',
      'ufw allow 22/udp',
      "ufw allow 80,443/tcp comment 'web server'",
      "ufw allow from 10.0.0.0/8 to any port 5432 proto tcp comment 'db server'",
      'ufw deny 23',
    ])
    expect(state('ufw-fresh.txt').added).toEqual([])
  })

  it('reads a v6 line with its comment', () => {
    const line = '[ 3] 443/tcp (v6)               ALLOW IN    Anywhere (v6)              # HTTPS'
    expect(parseUfwState(`==NUM\n${line}\n==ADDED\n`).rules).toEqual([
      { num: 3, to: '443/tcp (v6)', action: 'ALLOW', dir: 'IN', from: 'Anywhere (v6)', comment: 'HTTPS' },
    ])
  })
})

describe('whether SSH is allowed', () => {
  it.each([
    ['a pending 22/tcp on port 22', { added: ['ufw allow 22/tcp'] }, 22, true],
    ['a pending 22/tcp on port 2222', { added: ['ufw allow 22/tcp'] }, 2222, false],
    ['a pending rule for 2222 with the comment SSH', { added: ["ufw allow 2222/tcp comment 'SSH'"] }, 2222, true],
    ['a comment that merely says SSH', { added: ["ufw allow 80/tcp comment 'SSH'"] }, 22, false],
    ['a pending outbound rule', { added: ['ufw allow out 22/tcp'] }, 22, false],
    ['a pending UDP rule', { added: ['ufw allow 22/udp'] }, 22, false],
    ['a pending deny', { added: ['ufw deny 22/tcp'] }, 22, false],
    ['a pending port without protocol', { added: ['ufw allow 22'] }, 22, true],
    ['a pending limit of OpenSSH', { added: ['ufw limit OpenSSH'] }, 22, true],
    ['OpenSSH when sshd listens elsewhere', { added: ['ufw limit OpenSSH'] }, 2222, false],
    ['a pending port list', { added: ["ufw allow 80,22,443/tcp comment 'x'"] }, 22, true],
    ['a pending range', { added: ['ufw allow 2000:3000/tcp'] }, 2222, true],
    [
      'a pending long form',
      { added: ["ufw allow in on eth0 from 10.0.0.0/8 to any port 22 proto tcp comment 'office'"] },
      22,
      true,
    ],
    ['a pending long form over UDP', { added: ['ufw allow from any to any port 22 proto udp'] }, 22, false],
    ['a pending source port only', { added: ['ufw allow from any port 22 to any port 80'] }, 22, false],
    ['a pending route rule', { added: ['ufw route allow 22/tcp'] }, 22, false],
    ['a numbered OpenSSH LIMIT', { rules: [rule('OpenSSH', 'LIMIT')] }, 22, true],
    ['a numbered DENY', { rules: [rule('22/tcp', 'DENY')] }, 22, false],
    ['a numbered ALLOW OUT', { rules: [rule('22/tcp', 'ALLOW', 'OUT')] }, 22, false],
    ['a numbered UDP rule', { rules: [rule('22/udp')] }, 22, false],
    ['a numbered v6 rule', { rules: [rule('22/tcp (v6)')] }, 22, true],
    ['a numbered rule for another port', { rules: [rule('2222/tcp')] }, 22, false],
    ['an interface name that looks like the port', { rules: [rule('80/tcp on 22')] }, 22, false],
  ])('%s: %s', (_, parts, port, allowed) => {
    expect(sshAllowed(stateOf(parts), port)).toBe(allowed)
  })

  it('judges the captured states', () => {
    expect(sshAllowed(state('ufw-inactive.txt'), 22)).toBe(false)
    expect(sshAllowed(state('ufw-inactive.txt'), 2222)).toBe(true)
    expect(sshAllowed(state('ufw-active.txt'), 22)).toBe(true)
    expect(sshAllowed(state('ufw-fresh.txt'), 22)).toBe(false)
  })
})

describe('commands', () => {
  it.each([
    [{ action: 'allow', dir: 'in', port: '', proto: 'any', from: 'any' }, "ufw allow in from 'any' to any"],
    [{ action: 'allow', dir: 'in', port: '', proto: 'any', from: '' }, "ufw allow in from 'any' to any"],
    [
      { action: 'limit', dir: 'in', port: '22', proto: 'tcp', from: 'any', comment: 'SSH' },
      "ufw limit in from 'any' to any port '22' proto tcp comment 'SSH'",
    ],
    [
      { action: 'deny', dir: 'out', port: '8000:8100', proto: 'udp', from: '10.0.0.0/8', comment: "it's" },
      "ufw deny out from '10.0.0.0/8' to any port '8000:8100' proto udp comment 'it'\\''s'",
    ],
  ])('add rule %j', (values, command) => {
    expect(String(addRuleCommand(values))).toBe(command)
  })

  it('refuses an action or protocol not in its list', () => {
    expect(() => addRuleCommand({ action: 'allow;id', dir: 'in', proto: 'tcp' })).toThrow()
    expect(() => addRuleCommand({ action: 'allow', dir: 'in', proto: 'tcp;id' })).toThrow()
  })

  it('the SSH rule before enabling', () => {
    expect(String(sshRuleCommand(2222))).toBe("ufw allow 2222/tcp comment 'SSH (added by Tolvanrik)'")
  })

  it('deletes a pending line word by word, a quoted comment as one word', () => {
    const line = "ufw allow from 10.0.0.0/8 to any port 5432 proto tcp comment 'db server'"
    expect(ufwWords(line).at(-1)).toBe('db server')
    expect(String(deletePendingCommand(line))).toBe(
      "ufw --force delete 'allow' 'from' '10.0.0.0/8' 'to' 'any' 'port' '5432' 'proto' 'tcp' 'comment' 'db server'",
    )
  })

  it.each([
    ['deny (incoming), allow (outgoing), disabled (routed)', { incoming: 'deny', outgoing: 'allow', routed: 'deny' }],
    ['reject (incoming), deny (outgoing), allow (routed)', { incoming: 'reject', outgoing: 'deny', routed: 'allow' }],
    ['', { incoming: 'deny', outgoing: 'allow', routed: 'deny' }],
  ])('default policies from %j', (defaults, values) => {
    expect(currentDefaults(defaults)).toEqual(values)
  })
})

describe('the question before deleting a rule', () => {
  const rule = (num, to, action = 'ALLOW', dir = 'IN') => ({ num, to, action, dir, from: 'Anywhere', comment: '' })
  it.each([
    ['the only SSH rule', [rule(1, '22/tcp'), rule(2, '80/tcp')], 0, 'Delete the SSH rule?', 'No other rule allows it'],
    [
      'one of two',
      [rule(1, '22/tcp'), rule(2, '22/tcp (v6)')],
      0,
      'Delete the SSH rule?',
      'Another rule still allows it',
    ],
    ['another port', [rule(1, '22/tcp'), rule(2, '80/tcp')], 1, 'Delete rule?', ''],
    ['an outbound rule', [rule(1, '22/tcp', 'ALLOW', 'OUT')], 0, 'Delete rule?', ''],
  ])('%s', (_, rules, index, title, still) => {
    const question = deleteQuestion({ active: true, rules, added: [] }, sshEndpoint(22, [22]), { rule: rules[index] })
    expect(question.title).toBe(title)
    if (still) expect(question.message).toContain(`This is the rule for the SSH port in use`)
    if (still) expect(question.message).toContain(still)
  })

  it('a pending line of an inactive ufw', () => {
    const state = { active: false, rules: [], added: ['ufw allow 2222/tcp', 'ufw allow 80/tcp'] }
    const at2222 = sshEndpoint(2222, [2222])
    expect(deleteQuestion(state, at2222, { line: 'ufw allow 2222/tcp' }).message).toContain(
      'once ufw is enabled, SSH logins are refused',
    )
    expect(deleteQuestion(state, at2222, { line: 'ufw allow 80/tcp' }).title).toBe('Delete rule?')
    // Behind a port forward to sshd's 22, the profile's 2222 is no SSH rule here.
    expect(deleteQuestion(state, sshEndpoint(2222, [22]), { line: 'ufw allow 2222/tcp' }).title).toBe('Delete rule?')
  })
})
