// The listening TCP and UDP sockets with the program that owns each: ss when
// it knows -H, else netstat without its two header lines.
import { sh } from '../../shell.js'
import { fields, lines } from '../../parsing.js'

export const PORTS_COMMAND = sh`ss -tulpnH 2>/dev/null || netstat -tulpn 2>/dev/null | tail -n +3`

// ss: users:(("sshd",pid=812,fd=3)); netstat: 812/sshd (cut at 12 characters,
// so "sshd: /usr/sb" is sshd).
const SS_OWNER = /users:\(\("([^"]*)",pid=(\d+)/
const NETSTAT_OWNER = /(\d+)\/([^\s:]+)/

export function parsePorts(output) {
  const list = []
  for (const line of lines(output)) {
    const words = fields(line)
    if (words.length < 5) continue
    const address = /^\d+$/.test(words[1]) ? words[3] : words[4]
    const after = line.slice(line.indexOf(address) + address.length)
    let process = ''
    let pid = ''
    const ss = SS_OWNER.exec(after)
    const netstat = ss ? null : NETSTAT_OWNER.exec(after)
    if (ss) [, process, pid] = ss
    else if (netstat) [, pid, process] = netstat
    const colon = address.lastIndexOf(':')
    list.push({ proto: words[0], local: address.slice(0, colon), port: address.slice(colon + 1), process, pid })
  }
  return list.sort((a, b) => Number(a.port) - Number(b.port) || a.proto.localeCompare(b.proto))
}

export function visiblePorts(ports, filter = '') {
  if (!filter) return ports
  const needle = filter.toLowerCase()
  return ports.filter(
    (port) => port.port.includes(filter) || port.local.includes(filter) || port.process.toLowerCase().includes(needle),
  )
}
