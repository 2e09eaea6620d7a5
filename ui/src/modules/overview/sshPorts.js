// The ports sshd listens on: the one source every page guards and names.
// They are read from sshd itself (sshd -T; without root, from the
// configuration files), never taken from the profile: behind a port forward
// the profile's port is the forwarder's, and sshd listens on another.
import { section, sections } from '../../parsing.js'

// The status probe's first sections; the Firewall page runs them alone.
export const SSH_PROBE_LINES = [
  '# sshd -T needs its privilege separation dir, which socket-activated sshd only creates on demand.',
  '[ -d /run/sshd ] || { [ "$(id -u)" = 0 ] && mkdir -p /run/sshd 2>/dev/null; }',
  "echo ==sshT; (sshd -T 2>/dev/null || /usr/sbin/sshd -T 2>/dev/null) | grep -iE '^(port|permitrootlogin|passwordauthentication) '",
  "echo ==sshcfg; cat /etc/ssh/sshd_config /etc/ssh/sshd_config.d/*.conf 2>/dev/null | grep -iE '^[[:space:]]*(port|permitrootlogin|passwordauthentication)([[:space:]]|=)'",
]

// A plain text, as the status probe is: its marker lines read to shellcheck
// as comparisons (see scriptSamples).
export const SSH_PORTS_PROBE = ['', 'export LC_ALL=C', ...SSH_PROBE_LINES, 'true', ''].join('\n')

const integer = (text) => (/^\d+$/.test(String(text ?? '').trim()) ? Number(String(text).trim()) : null)

// The value of each line that sets the keyword, in every form sshd reads:
// "Port 22", "Port=22", "port = 22", the value possibly in quotes.
function keywordValues(lines, keyword) {
  const values = []
  for (const line of lines) {
    const match = /^\s*(\w+)(?:\s*=\s*|\s+)"?([^\s"]+)/.exec(line)
    if (match && match[1].toLowerCase() === keyword) values.push(match[2])
  }
  return values
}

function settings(lines) {
  const ports = keywordValues(lines, 'port')
    .map(integer)
    .filter((port) => port >= 1 && port <= 65535)
  return {
    ports,
    rootLogin: keywordValues(lines, 'permitrootlogin')[0] ?? '',
    passwordAuth: keywordValues(lines, 'passwordauthentication')[0] ?? '',
  }
}

// From the sections of a probe's output: sshd's own answer when it gave
// ports, else the files'; the single port 22 when neither names one.
export function sshSettings(map) {
  let ssh = settings(section(map, 'sshT'))
  if (!ssh.ports.length) ssh = settings(section(map, 'sshcfg'))
  return { ...ssh, ports: ssh.ports.length ? [...new Set(ssh.ports)] : [22] }
}

// The ports alone, or null when neither sshd nor its files named one.
export function parseSshPorts(output) {
  const map = sections(output, { marker: /^==(\w+)$/ })
  const named = settings(section(map, 'sshT')).ports.length || settings(section(map, 'sshcfg')).ports.length
  return named ? sshSettings(map).ports : null
}

// How this app reaches sshd. forwarded: the profile's port is not one sshd
// listens on (NAT in front); oldPort is then the single sshd port, or null
// when there are several.
export function sshEndpoint(profilePort, sshPorts) {
  const port = Number(profilePort) || 22
  const forwarded = !sshPorts.includes(port)
  const oldPort = forwarded ? (sshPorts.length === 1 ? sshPorts[0] : null) : port
  return { ports: [...sshPorts], profilePort: port, forwarded, oldPort }
}

// "22", or "22 (this app connects on 2222, forwarded)" behind a port forward.
export function sshPortsText({ ports, profilePort, forwarded }) {
  const list = ports.join(', ')
  return forwarded ? `${list} (this app connects on ${profilePort}, forwarded)` : list
}

// How a guard names one of sshd's ports: the one this app is connected on,
// or, behind a port forward, the one sshd listens on with the forwarder's.
export function sshPortPhrase({ profilePort, forwarded }, port) {
  return forwarded
    ? `port ${port}, which sshd listens on (this app connects on ${profilePort}, forwarded to it)`
    : `port ${port}, which this app is connected on`
}

export const scriptSamples = () => [{ name: 'SSH_PORTS_PROBE', script: SSH_PORTS_PROBE, exclude: ['SC2284'] }]
