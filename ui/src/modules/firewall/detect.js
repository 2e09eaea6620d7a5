// Which of the three packet-filter front ends the server has, and which one
// the page shows.
import { sh } from '../../shell.js'
import { nonEmptyLines } from '../../parsing.js'

export const DETECT_COMMAND = sh`for f in ufw firewall-cmd iptables; do if command -v $f >/dev/null 2>&1 || [ -x /usr/sbin/$f ] || [ -x /sbin/$f ]; then echo $f; fi; done`

const KINDS = [
  { kind: 'ufw', tool: 'ufw' },
  { kind: 'firewalld', tool: 'firewall-cmd' },
  { kind: 'iptables', tool: 'iptables' },
]

export function parseInstalled(output) {
  const printed = new Set(nonEmptyLines(output))
  return KINDS.filter(({ tool }) => printed.has(tool)).map(({ kind }) => kind)
}

// The user's pick stays while that kind is still installed; otherwise the
// first installed kind, so ufw wins over firewalld and firewalld over iptables.
export const chooseKind = (current, installed) => (installed.includes(current) ? current : (installed[0] ?? null))

// The SSH port this session came in on, which no change may close.
export const sshPort = (profile) => Number(profile?.port) || 22
