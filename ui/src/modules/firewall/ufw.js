// ufw: its state (verbose status, numbered rules and the rules it will apply
// once enabled), whether SSH would still get through, and its commands.
import { sh, unquoted } from '../../shell.js'
import { lines, shellWords } from '../../parsing.js'
import { sshPortPhrase, sshPortsText } from '../overview/sshPorts.js'

// ufw translates its status lines ("Status: active"); they are read in English.
export const UFW_STATE_COMMAND = sh`export LC_ALL=C; ufw status verbose; echo '==NUM'; ufw status numbered; echo '==ADDED'; ufw show added 2>/dev/null`

const NUMBERED_RULE = /^\[\s*(\d+)\]\s+(.+?)\s{2,}(ALLOW|DENY|REJECT|LIMIT)(?:\s+(IN|OUT|FWD))?\s+(.+?)\s*$/

export function parseUfwState(output) {
  const text = String(output ?? '')
  const numAt = text.indexOf('==NUM')
  const verbose = numAt === -1 ? text : text.slice(0, numAt)
  const rest = numAt === -1 ? '' : text.slice(numAt + '==NUM'.length)
  const addedAt = rest.indexOf('==ADDED')
  const numbered = addedAt === -1 ? rest : rest.slice(0, addedAt)
  const pending = addedAt === -1 ? '' : rest.slice(addedAt + '==ADDED'.length)

  const rules = []
  for (const line of lines(numbered)) {
    const match = NUMBERED_RULE.exec(line)
    if (!match) continue
    const [, num, to, action, dir, source] = match
    const hash = source.indexOf('#')
    rules.push({
      num: Number(num),
      to: to.trim(),
      action,
      dir: dir ?? 'IN',
      from: hash === -1 ? source : source.slice(0, hash).trim(),
      comment: hash === -1 ? '' : source.slice(hash + 1).trim(),
    })
  }
  return {
    active: /Status:\s+active/.test(verbose),
    defaults: /Default:\s*(.+)/.exec(verbose)?.[1] ?? '',
    logging: /Logging:\s*(.+)/.exec(verbose)?.[1] ?? '',
    rules,
    added: lines(pending)
      .map((line) => line.trim())
      .filter((line) => line.startsWith('ufw ')),
  }
}

// A line of "ufw show added" as ufw reads it: words split at white space
// outside single quotes, the quotes removed; a backslash is a character.
export const ufwWords = (line) => shellWords(line, { quotes: "'", backslash: false })

// Does a port word ("22", "22/tcp", "80,443/tcp", "6000:6007/tcp", or the
// OpenSSH profile and the ssh service, both 22/tcp) let TCP to `port` in?
function portWordAllows(word, port, proto = '') {
  if (/^(openssh|ssh)$/i.test(word)) return port === 22 && proto !== 'udp'
  const match = /^([\d,:]+)(?:\/(\w+))?$/.exec(word)
  if (!match) return false
  const protocol = (match[2] ?? proto).toLowerCase()
  if (protocol && protocol !== 'tcp' && protocol !== 'any') return false
  return match[1].split(',').some((part) => {
    const [low, high = low] = part.split(':').map(Number)
    return port >= low && port <= high
  })
}

// A numbered rule counts when it lets inbound TCP to the SSH port through:
// ALLOW or LIMIT, direction IN, a target naming that port over TCP.
export function ruleAllows(rule, port) {
  if (!['ALLOW', 'LIMIT'].includes(rule.action) || rule.dir !== 'IN') return false
  const words = rule.to
    .replace(/\(v6\)/g, ' ')
    .split(/\s+/)
    .filter(Boolean)
  return words.some((word, i) => words[i - 1] !== 'on' && portWordAllows(word, port))
}

// A pending line in either form ufw prints: "ufw allow 22/tcp" or
// "ufw allow in on eth0 from any to any port 22 proto tcp comment 'x'".
export function pendingAllows(line, port) {
  const words = ufwWords(line).slice(1)
  let i = 0
  if (words[i] === 'insert' || words[i] === 'prepend') i += words[i] === 'insert' ? 2 : 1
  if (!['allow', 'limit'].includes(words[i++])) return false
  if (words[i] === 'out') return false
  if (words[i] === 'in') i++
  const rest = []
  for (; i < words.length; i++) {
    if (words[i] === 'comment') i++
    else if (words[i] !== 'log' && words[i] !== 'log-all') rest.push(words[i])
  }
  if (rest.length === 1) return portWordAllows(rest[0], port)
  // Every key of the long form takes one word: on, from, to, port, app, proto.
  let side = null
  let destPort = null
  let destApp = null
  let proto = ''
  for (let k = 0; k < rest.length; k += 2) {
    const [key, value] = [rest[k], rest[k + 1]]
    if (key === 'from' || key === 'to') side = key
    else if (key === 'proto') proto = value
    else if (key === 'port' && side === 'to') destPort = value
    else if (key === 'app' && side === 'to') destApp = value
  }
  if (destApp) return portWordAllows(destApp, port, proto)
  return destPort !== null && portWordAllows(destPort, port, proto)
}

// Whether enabling ufw keeps the SSH port open for inbound TCP: a numbered
// rule or a pending line must allow it. Outbound, UDP and denying rules do
// not count, nor does a comment that merely says SSH.
export const sshAllowed = (state, port) =>
  state.rules.some((rule) => ruleAllows(rule, port)) || state.added.some((line) => pendingAllows(line, port))

const portWord = (port) => unquoted.int(port, { min: 1, max: 65535 })

export const sshRuleCommand = (port) => sh`ufw allow ${portWord(port)}/tcp comment 'SSH (added by Tolvanrik)'`
export const UFW_ENABLE_COMMAND = sh`ufw --force enable`
export const UFW_DISABLE_COMMAND = sh`ufw disable`

const POLICIES = ['allow', 'deny', 'reject']

export function defaultsCommand({ incoming, outgoing, routed }) {
  const word = (value) => unquoted.keyword(value, POLICIES)
  return sh`ufw default ${word(incoming)} incoming && ufw default ${word(outgoing)} outgoing && ufw default ${word(routed)} routed`
}

// The form's starting values: the word before "(incoming)" and so on, a
// routed "disabled" shown as deny.
export function currentDefaults(defaults) {
  const read = (name, fallback) => {
    const word = new RegExp(`(\\w+)\\s*\\(${name}\\)`).exec(defaults ?? '')?.[1]
    return POLICIES.includes(word) ? word : fallback
  }
  return { incoming: read('incoming', 'deny'), outgoing: read('outgoing', 'allow'), routed: read('routed', 'deny') }
}

export const RULE_ACTIONS = ['allow', 'deny', 'reject', 'limit']
export const RULE_DIRECTIONS = ['in', 'out']
export const RULE_PROTOCOLS = ['tcp', 'udp', 'any']

export function addRuleCommand({ action, dir, port = '', proto, from = '', comment = '' }) {
  const parts = [
    sh`ufw ${unquoted.keyword(action, RULE_ACTIONS)} ${unquoted.keyword(dir, RULE_DIRECTIONS)} from ${from.trim() || 'any'} to any`,
  ]
  if (port.trim()) parts.push(sh` port ${port.trim()}`)
  if (proto !== 'any') parts.push(sh` proto ${unquoted.keyword(proto, RULE_PROTOCOLS)}`)
  if (comment.trim()) parts.push(sh` comment ${comment.trim()}`)
  return sh.join(parts, '')
}

export const deleteNumberedCommand = (num) => sh`ufw --force delete ${unquoted.int(num, { min: 1 })}`

export const deletePendingCommand = (line) => sh`ufw --force delete ${ufwWords(line).slice(1)}`

// Enables ufw so that SSH still gets in: without an inbound rule for each
// port sshd listens on (ssh: sshEndpoint), the user is asked and the rules
// are added first. A failed rule stops everything (the error reaches the
// caller) and ufw stays as it was.
// deps: { state, ssh, sudo(command), confirm(title, message, options) }.
// Answers whether ufw was enabled (false: the user declined).
export async function enableUfw({ state, ssh, sudo, confirm }) {
  const missing = ssh.ports.filter((port) => !sshAllowed(state, port))
  if (missing.length) {
    const rules = missing.map((port) => `${port}/tcp`).join(' and ')
    const confirmed = await confirm(
      'SSH is not allowed',
      `No rule allows SSH (port ${sshPortsText({ ...ssh, ports: missing })}). Enabling the firewall now could lock you out of this server. A rule allowing ${rules} will be added first.`,
      { danger: true, confirmText: `Allow ${rules} and enable` },
    )
    if (!confirmed) return false
    for (const port of missing) await sudo(sshRuleCommand(port))
  } else {
    const confirmed = await confirm('Enable firewall?', 'UFW will be enabled and start on boot.', {
      confirmText: 'Enable',
    })
    if (!confirmed) return false
  }
  await sudo(UFW_ENABLE_COMMAND)
  return true
}

// The question before deleting a rule: the rule that lets one of sshd's
// ports in says so, and whether another one still would.
export function deleteQuestion(state, ssh, { rule = null, line = null }) {
  const lets = (port) => (rule ? ruleAllows(rule, port) : pendingAllows(line, port))
  const text = rule ? `rule #${rule.num}: ${rule.action} ${rule.dir} ${rule.to} from ${rule.from}` : line
  const port = ssh.ports.find(lets)
  if (port === undefined) return { title: 'Delete rule?', message: `Delete ${text}?`, confirmText: 'Delete' }
  const others = {
    rules: state.rules.filter((other) => other !== rule),
    added: state.added.filter((other) => other !== line),
  }
  const still = sshAllowed(others, port)
    ? 'Another rule still allows it.'
    : `No other rule allows it: ${state.active ? 'new SSH logins, this app’s reconnects included, are refused from now on' : 'once ufw is enabled, SSH logins are refused'}.`
  return {
    title: 'Delete the SSH rule?',
    message: `This is the rule for the SSH port in use: ${text} lets in ${sshPortPhrase(ssh, port)}. ${still}`,
    confirmText: 'Delete anyway',
  }
}

export const scriptSamples = () => [
  sshRuleCommand(2222),
  defaultsCommand({ incoming: 'deny', outgoing: 'allow', routed: 'reject' }),
  addRuleCommand({ action: 'allow', dir: 'in', port: '', proto: 'any', from: '' }),
  addRuleCommand({ action: 'limit', dir: 'out', port: '8000:8100', proto: 'udp', from: '10.0.0.0/8', comment: "it's" }),
  deleteNumberedCommand(3),
  deletePendingCommand("ufw allow from 10.0.0.0/8 to any port 5432 proto tcp comment 'db server'"),
]
