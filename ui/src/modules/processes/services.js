// The systemd services: their listing and its parser, which rows show under
// which state filter, and the commands of the row buttons.
import { sh, unquoted } from '../../shell.js'
import { fields, lines } from '../../parsing.js'

export const SERVICE_LIST_COMMAND = sh`systemctl list-units --type=service --all --no-legend --no-pager --plain 2>/dev/null; echo '==FILES'; systemctl list-unit-files --type=service --no-legend --no-pager 2>/dev/null`

const UNIT_LINE = /^(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*(.*)$/

export function parseServices(output) {
  const all = lines(output)
  const marker = all.findIndex((line) => line.trim() === '==FILES')
  const units = marker === -1 ? all : all.slice(0, marker)
  const files = new Map()
  for (const line of marker === -1 ? [] : all.slice(marker + 1)) {
    const [name, state] = fields(line)
    if (name && state) files.set(name, state)
  }
  const list = []
  const listed = new Set()
  for (const line of units) {
    const match = UNIT_LINE.exec(line.trim().replace(/^●\s*/, ''))
    if (!match) continue
    const [, unit, load, active, sub, description] = match
    // A unit another one names that has no unit file here (apparmor,
    // NetworkManager on a server without them): nothing to start.
    if (load === 'not-found' && active === 'inactive') continue
    list.push({ unit, active, sub, description, enabled: files.get(unit) ?? '' })
    listed.add(unit)
  }
  // An alias (Debian's sshd.service for ssh.service) is another name of a
  // unit listed under its own: shown, it would be a second, stopped copy.
  for (const [unit, state] of files) {
    if (listed.has(unit) || unit.includes('@') || state === 'alias') continue
    list.push({ unit, active: 'inactive', sub: 'dead', description: '', enabled: state })
  }
  return list.sort((a, b) => a.unit.localeCompare(b.unit))
}

export const STATE_FILTERS = [
  { value: 'all', label: 'All' },
  { value: 'running', label: 'Running' },
  { value: 'failed', label: 'Failed' },
  { value: 'enabled', label: 'Enabled' },
]

const STATE_TESTS = {
  all: () => true,
  running: (service) => service.sub === 'running',
  failed: (service) => service.active === 'failed',
  enabled: (service) => service.enabled === 'enabled',
}

export function visibleServices(services, { state = 'all', filter = '' } = {}) {
  const needle = filter.toLowerCase()
  return services.filter(
    (service) =>
      STATE_TESTS[state](service) &&
      (!needle || service.unit.toLowerCase().includes(needle) || service.description.toLowerCase().includes(needle)),
  )
}

export const failedCount = (services) => services.filter((service) => service.active === 'failed').length

// The buttons a row offers: restart and stop, or start; and the one boot
// change that fits the unit file's state, if any.
export function serviceButtons(service) {
  const run = service.sub === 'running' ? ['restart', 'stop'] : ['start']
  const boot = { disabled: 'enable', enabled: 'disable', masked: 'unmask' }[service.enabled] ?? null
  return { run, boot }
}

export const SERVICE_ACTIONS = ['start', 'stop', 'restart', 'enable', 'disable', 'unmask']
const SSH_UNITS = ['ssh.service', 'sshd.service']

// Stopping or disabling the SSH server could cut this very connection.
export const cutsSsh = (action, unit) => (action === 'stop' || action === 'disable') && SSH_UNITS.includes(unit)

// The unit stands after "--", where a name from the listing cannot be read
// as an option.
export const serviceActionCommand = (action, unit) =>
  sh`systemctl ${unquoted.keyword(action, SERVICE_ACTIONS)} -- ${unit}`
export const serviceLogsCommand = (unit) => sh`journalctl -u ${unit} -n 500 --no-pager -o short-iso`
export const serviceStatusCommand = (unit) => sh`systemctl status --no-pager -l -n 30 -- ${unit}`
export const unitFileCommand = (unit) => sh`systemctl cat --no-pager -- ${unit}`
export const followLogsCommand = (unit, isRoot) => sh`${isRoot ? sh`` : sh`sudo `}journalctl -u ${unit} -f -n 100`

export const shortUnit = (unit) => unit.replace(/\.service$/, '')

export function stateDot(service) {
  if (service.sub === 'running') return 'success'
  if (service.active === 'failed') return 'danger'
  if (service.active === 'activating') return 'warn'
  return ''
}

export const stateText = (service) => (service.active === 'failed' ? 'failed' : service.sub)

const UNIT = "x'; id; echo 'y.service"

export const scriptSamples = () => [
  ...SERVICE_ACTIONS.map((action) => serviceActionCommand(action, UNIT)),
  serviceLogsCommand(UNIT),
  serviceStatusCommand(UNIT),
  unitFileCommand(UNIT),
  followLogsCommand(UNIT, true),
  followLogsCommand(UNIT, false),
]
