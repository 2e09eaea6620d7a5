// firewalld: whether it runs, its zones, the selected zone's settings, and
// its changes: each made in the permanent configuration and then in the
// running one, by its own command. A reload would drop rules that exist only
// in the running configuration (a quick fix of someone's), SSH's among them.
import { sh, unquoted } from '../../shell.js'
import { fields, lines, nonEmptyLines } from '../../parsing.js'
import { sshPortPhrase } from '../overview/sshPorts.js'

// Read in English: firewall-cmd may translate "running".
export const FIREWALLD_STATE_COMMAND = sh`export LC_ALL=C; firewall-cmd --state 2>&1; systemctl is-enabled firewalld 2>/dev/null`
export const ZONES_COMMAND = sh`firewall-cmd --get-zones; firewall-cmd --get-default-zone; firewall-cmd --get-active-zones | grep -v '^ ' | tr '\n' ' '`
export const SERVICE_NAMES_COMMAND = sh`firewall-cmd --get-services`
export const zoneSettingsCommand = (zone) => sh`firewall-cmd --zone=${zone} --list-all`

export function parseFirewalldState(output) {
  const [first = '', second = ''] = lines(output)
  return { running: first.trim() === 'running', enabled: second.trim() }
}

export function parseZones(output) {
  const [zones = '', defaultZone = '', active = ''] = lines(output)
  return { zones: fields(zones), defaultZone: defaultZone.trim(), active: active.trim() }
}

export function parseZoneSettings(output) {
  const text = String(output ?? '')
  const value = (key) => new RegExp(`^[ \\t]*${key}:[ \\t]*(.*)$`, 'm').exec(text)?.[1].trim() ?? ''
  const at = text.indexOf('rich rules:')
  return {
    services: fields(value('services')),
    ports: fields(value('ports')),
    sources: fields(value('sources')),
    interfaces: fields(value('interfaces')),
    target: value('target'),
    rich: at === -1 ? [] : nonEmptyLines(text.slice(at + 'rich rules:'.length)),
  }
}

export const parseServiceNames = (output) => fields(output)

// The whole state of the selected zone (the default one until another is
// picked). Nothing past the state is read while firewalld is stopped.
export async function loadFirewalld(session, zone) {
  const result = await session.exec(FIREWALLD_STATE_COMMAND, { sudo: true })
  const state = parseFirewalldState(result.stdout)
  const empty = {
    zones: [],
    defaultZone: '',
    active: '',
    services: [],
    ports: [],
    sources: [],
    interfaces: [],
    target: '',
    rich: [],
  }
  if (!state.running) return { ...empty, ...state, zone }
  const zones = parseZones(await session.sudo(ZONES_COMMAND))
  const selected = zone || zones.defaultZone
  const settings = parseZoneSettings(await session.sudo(zoneSettingsCommand(selected)))
  return { ...empty, ...state, ...zones, ...settings, zone: selected }
}

const change = (zone, option) =>
  sh`firewall-cmd --permanent --zone=${zone} ${option} && firewall-cmd --zone=${zone} ${option}`

export const PROTOCOLS = ['tcp', 'udp']
export const openPortCommand = (zone, port, protocol) =>
  change(zone, sh`--add-port=${`${port.trim()}/${unquoted.keyword(protocol, PROTOCOLS)}`}`)
export const allowServiceCommand = (zone, service) => change(zone, sh`--add-service=${service}`)
export const addRichRuleCommand = (zone, rule) => change(zone, sh`--add-rich-rule=${rule.trim()}`)

export const REMOVABLE = ['service', 'port', 'rich-rule', 'source']
export const removeCommand = (zone, kind, value) =>
  change(zone, sh`--remove-${unquoted.keyword(kind, REMOVABLE)}=${value}`)

export const setDefaultZoneCommand = (zone) => sh`firewall-cmd --set-default-zone=${zone}`

export const SERVICE_ACTIONS = ['enable', 'disable', 'start', 'stop']
export const serviceCommand = (action) => sh`systemctl ${unquoted.keyword(action, SERVICE_ACTIONS)} firewalld`

// Whether a port entry ("22/tcp", "20-30/tcp") lets TCP to `port` in.
const portEntryAllows = (entry, port) => {
  const match = /^(\d+)(?:-(\d+))?\/tcp$/.exec(entry)
  return Boolean(match) && port >= Number(match[1]) && port <= Number(match[2] ?? match[1])
}

// The question before removing a service or port: the entry that lets one
// of sshd's ports in (ssh: sshEndpoint) says so, and whether another one
// still would.
export function removeQuestion(kind, value, state, ssh) {
  const lets = (k, v, port) => (k === 'service' ? v === 'ssh' && port === 22 : k === 'port' && portEntryAllows(v, port))
  const port = ssh.ports.find((p) => lets(kind, value, p))
  if (port === undefined) return { title: `Remove ${kind}?`, message: value, confirmText: 'Remove' }
  const others = [
    ...state.services.filter((v) => !(kind === 'service' && v === value)).map((v) => ['service', v]),
    ...state.ports.filter((v) => !(kind === 'port' && v === value)).map((v) => ['port', v]),
  ].some(([k, v]) => lets(k, v, port))
  const still = others
    ? 'Another entry of the zone still allows it.'
    : 'Nothing else in the zone allows it: new SSH logins, this app’s reconnects included, are refused from now on.'
  return {
    title: kind === 'service' ? 'Remove SSH?' : 'Remove the SSH port?',
    message: `This is the rule for the SSH port in use: the ${kind} ${value} lets in ${sshPortPhrase(ssh, port)}. ${still}`,
    confirmText: 'Remove anyway',
  }
}

export const RICH_RULE_EXAMPLE = 'rule family="ipv4" source address="10.0.0.0/8" port port="5432" protocol="tcp" accept'

export const scriptSamples = () => [
  zoneSettingsCommand("pub'lic"),
  openPortCommand('public', '8000-8100', 'udp'),
  allowServiceCommand('public', 'http'),
  addRichRuleCommand('public', RICH_RULE_EXAMPLE),
  ...REMOVABLE.map((kind) => removeCommand('public', kind, 'x y')),
  setDefaultZoneCommand('home'),
  ...SERVICE_ACTIONS.map(serviceCommand),
]
