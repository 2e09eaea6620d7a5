// What the server list shows: the filter, the groups and each row's texts.

export const DEFAULT_COLOR = '#6fa0f0'
export const PROFILE_COLORS = [
  DEFAULT_COLOR,
  '#5cb88a',
  '#dba853',
  '#e8686c',
  '#b48ee6',
  '#5fbfc2',
  '#e48bb4',
  '#8f949c',
]

export const AUTH_LABELS = { password: 'Password', key: 'SSH key', agent: 'SSH agent' }

// How a row shows its server's open tab: { dot, text }, or null without one.
// A tab whose connection failed or was lost says so; only a tab on its way
// or connected is "Open".
export function tabState(tab) {
  if (!tab) return null
  if (tab.status === 'error') return { dot: 'danger', text: 'Failed' }
  if (tab.status === 'disconnected') return { dot: 'warn', text: 'Disconnected' }
  return { dot: 'success', text: 'Open' }
}

export function filterServers(servers, filter) {
  const needle = filter.toLowerCase()
  if (!needle) return servers
  return servers.filter((s) => `${s.name} ${s.host} ${s.username} ${s.group ?? ''}`.toLowerCase().includes(needle))
}

// Groups in order of first appearance, then by label with the ungrouped last.
// A heading is shown for a named group, and for the ungrouped ones only when
// other groups exist.
export function groupServers(servers) {
  const groups = new Map()
  for (const server of servers) {
    const label = server.group ?? ''
    if (!groups.has(label)) groups.set(label, [])
    groups.get(label).push(server)
  }
  const sorted = [...groups].sort(([a], [b]) => (a === '' ? 1 : b === '' ? -1 : a.localeCompare(b)))
  return sorted.map(([label, members]) => ({
    label,
    heading: label !== '' || sorted.length > 1 ? label || 'Other servers' : null,
    servers: members,
  }))
}

export const serverAddress = (s) => `${s.username}@${s.host}${s.port === 22 ? '' : `:${s.port}`}`

export function savedSummary(count, open) {
  return `${count} saved${open ? `, ${open} open` : ''}. Double-click a server to connect. `
}
