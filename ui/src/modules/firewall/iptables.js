// iptables (ip6tables for IPv6): the rules as "-S" prints them, and the
// commands of the page. Changes apply at once and last until the next boot
// unless saved.
import { sh, unquoted } from '../../shell.js'
import { lines, shellWords } from '../../parsing.js'
import { sshPortPhrase, sshPortsText } from '../overview/sshPorts.js'
import { REPLACE_FILE } from '../../session/replaceFile.js'
import { SAVE_RULES_FUNCTIONS } from './savedRules.js'

const TOOLS = { false: 'iptables', true: 'ip6tables' }
const tool = (v6) => unquoted.keyword(TOOLS[Boolean(v6)], Object.values(TOOLS))

export const iptablesStateCommand = (v6) => sh`${tool(v6)} -S`

export function parseIptables(output) {
  const policies = new Map()
  const rules = []
  for (const line of lines(output)) {
    const policy = /^-P (\S+) (\S+)/.exec(line)
    if (policy) policies.set(policy[1], policy[2])
    const rule = /^-A (\S+) (.*)$/.exec(line)
    if (rule) rules.push({ chain: rule[1], spec: rule[2], raw: line })
  }
  const chains = [...policies.keys()]
  for (const rule of rules) if (!chains.includes(rule.chain)) chains.push(rule.chain)
  return { policies, rules, chains }
}

export const chainRules = (state, chain) => state.rules.filter((rule) => rule.chain === chain)

// The words of a rule as iptables prints them with -S: split at white space
// outside double quotes, the quotes removed, a character after a backslash
// taken as it is.
export const iptablesWords = (spec) => shellWords(spec, { quotes: '"' })

export const CHAINS = ['INPUT', 'OUTPUT', 'FORWARD']
export const TARGETS = ['ACCEPT', 'DROP', 'REJECT']
export const PROTOCOLS = ['tcp', 'udp', 'icmp', 'all']
export const POSITIONS = ['I', 'A']

export function addRuleCommand(v6, { chain, target, proto, port = '', source = '', comment = '', pos }) {
  const parts = [sh`${tool(v6)} -${unquoted.keyword(pos, POSITIONS)} ${unquoted.keyword(chain, CHAINS)}`]
  if (proto !== 'all') parts.push(sh` -p ${unquoted.keyword(proto, PROTOCOLS)}`)
  if (source.trim()) parts.push(sh` -s ${source.trim()}`)
  if (port.trim() && (proto === 'tcp' || proto === 'udp')) parts.push(sh` --dport ${port.trim()}`)
  if (comment.trim()) parts.push(sh` -m comment --comment ${comment.trim()}`)
  parts.push(sh` -j ${unquoted.keyword(target, TARGETS)}`)
  return sh.join(parts, '')
}

// The chain comes from the listing like the rest of the rule, so it is
// quoted like every other word: a chain may be named "x;id>f".
export const deleteRuleCommand = (v6, rule) => sh`${tool(v6)} -D ${rule.chain} ${iptablesWords(rule.spec)}`

export const POLICIES = ['ACCEPT', 'DROP']
export const setPolicyCommand = (v6, chain, target) => sh`${tool(v6)} -P ${chain} ${unquoted.keyword(target, POLICIES)}`

// Saved only where the boot loads them, and written whole (save_rules).
export const saveCommand = (v6) =>
  sh.join([
    sh.script('export LC_ALL=C'),
    REPLACE_FILE,
    sh.script(SAVE_RULES_FUNCTIONS),
    sh`save_rules ${unquoted.keyword(v6 ? '6' : '4', ['4', '6'])} || { echo "$E" >&2; exit 1; }`,
  ])

export const detailedViewTitle = (v6) => `${TOOLS[Boolean(v6)]} -L -n -v`
export const detailedViewCommand = (v6) => sh`${tool(v6)} -L -n -v --line-numbers`

// Whether a rule accepts inbound TCP to the SSH port: INPUT, ACCEPT, TCP and
// a destination port (or multiport list or range) that holds it.
export function ruleLetsSshIn(rule, sshPort) {
  if (rule.chain !== 'INPUT') return false
  const words = iptablesWords(rule.spec)
  const after = (flag) => {
    const at = words.indexOf(flag)
    return at === -1 ? null : (words[at + 1] ?? null)
  }
  if (after('-j') !== 'ACCEPT' || after('-p') !== 'tcp') return false
  const ports = after('--dport') ?? after('--dports')
  if (ports === null) return false
  return ports.split(',').some((part) => {
    const [low, high = low] = part.split(':').map(Number)
    return sshPort >= low && sshPort <= high
  })
}

// The question before deleting a rule: the one that lets one of sshd's
// ports in (ssh: sshEndpoint) says so.
export function deleteQuestion(state, rule, ssh) {
  const port = ssh.ports.find((p) => ruleLetsSshIn(rule, p))
  if (port === undefined) return { title: 'Delete rule?', message: rule.raw, confirmText: 'Delete' }
  const others = state.rules.some((other) => other !== rule && ruleLetsSshIn(other, port))
  const still = others
    ? 'Another rule still accepts it.'
    : state.policies.get('INPUT') === 'ACCEPT'
      ? 'No other rule accepts it; the ACCEPT policy of INPUT still lets it in, unless a later rule drops it.'
      : 'No other rule accepts it: new SSH logins, this app’s reconnects included, are refused from now on.'
  return {
    title: 'Delete the SSH rule?',
    message: `This is the rule for the SSH port in use: ${rule.raw} accepts ${sshPortPhrase(ssh, port)}. ${still}`,
    confirmText: 'Delete anyway',
  }
}

export function policyWarning(chain, ssh) {
  return chain === 'INPUT'
    ? `Make sure a rule accepts SSH (port ${sshPortsText(ssh)}) and established connections first, or you will be locked out.`
    : 'Traffic not matched by a rule will be dropped.'
}

const odd = { chain: 'x;id>f', spec: '-p tcp -m comment --comment "say \\"hi\\" \\\\ there" -j DROP' }

export const scriptSamples = () =>
  [false, true].flatMap((v6) => [
    iptablesStateCommand(v6),
    addRuleCommand(v6, {
      chain: 'INPUT',
      target: 'ACCEPT',
      proto: 'udp',
      port: '5432',
      source: '10.0.0.0/8',
      pos: 'I',
    }),
    addRuleCommand(v6, { chain: 'FORWARD', target: 'REJECT', proto: 'all', port: '80', comment: "a 'b'", pos: 'A' }),
    deleteRuleCommand(v6, odd),
    setPolicyCommand(v6, 'x;id>f', 'DROP'),
    saveCommand(v6),
    detailedViewCommand(v6),
  ])
