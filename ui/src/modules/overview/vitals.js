// The overview's live usage: one read-only command run as the login user, its
// parser, and the tone of a percentage.
import { MARKER_FINDING } from './statusProbe.js'
import { fields, lines, number } from '../../parsing.js'

// Plain text: see scriptSamples() for its one script-check exception.
export const vitalsCommand =
  "echo ==UP; cat /proc/uptime; echo ==LOAD; cat /proc/loadavg; echo ==CPU; nproc; grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-; head -1 /proc/stat; echo ==KERNEL; uname -r; echo ==MEM; grep -E '^(MemTotal|MemAvailable|SwapTotal|SwapFree):' /proc/meminfo; echo ==DISK; df -P -B1 -x tmpfs -x devtmpfs -x overlay -x squashfs -x efivarfs 2>/dev/null | tail -n +2; echo ==IP; (hostname -I 2>/dev/null || ip -o -4 addr show scope global | awk '{print $4}' | cut -d/ -f1) | tr ' ' '\\n'; echo ==PROCS; ls -d /proc/[0-9]* 2>/dev/null | wc -l; echo ==USERS; who 2>/dev/null | wc -l"

// Sections opened by "==NAME" lines; the lines under a marker are kept as they
// stand, empty ones included, since the CPU section counts its lines.
export function vitalsSections(output) {
  const map = new Map()
  let current = null
  for (const line of lines(output)) {
    if (line.startsWith('==')) {
      current = []
      map.set(line.slice(2).trim(), current)
    } else if (current) current.push(line)
  }
  return map
}

const sum = (list) => list.reduce((total, n) => total + n, 0)

// The CPU busy share between two /proc/stat samples, or null when it cannot
// be told (no earlier sample, too few counters, no time passed).
export function cpuShare(previous, sample) {
  if (!previous || sample.length < 4) return null
  const idle = (list) => list[3] + (list[4] ?? 0)
  const idleDelta = idle(sample) - idle(previous)
  const totalDelta = sum(sample) - sum(previous)
  if (!(totalDelta > 0)) return null
  return Math.min(100, Math.max(0, (1 - idleDelta / totalDelta) * 100))
}

function diskEntry(line) {
  const parts = fields(line)
  return {
    fs: parts[0] ?? '',
    size: number(parts[1]),
    used: number(parts[2]),
    avail: number(parts[3]),
    mount: parts.slice(5).join(' '),
  }
}

// `previous` is { sample, cpuPct } of the refresh before (or null). Answers
// { vitals, sample }: the new record, and the CPU counters to keep for the
// next refresh.
export function parseVitals(output, previous = null) {
  const map = vitalsSections(output)
  const get = (name) => map.get(name) ?? []

  const mem = {}
  for (const line of get('MEM')) {
    const match = /^(\w+):\s+(\d+)/.exec(line)
    if (match) mem[match[1]] = Number(match[2]) * 1024
  }

  const cpu = get('CPU')
  const statLine = cpu.length >= 3 ? cpu[2] : (cpu[1] ?? '')
  const cpuModel = cpu.length >= 3 ? cpu[1].trim() : ''
  const counters = fields(statLine)
    .slice(1)
    .map((n) => number(n))
  const share = cpuShare(previous?.sample ?? null, counters)
  const sample = counters.length >= 4 ? counters : (previous?.sample ?? null)

  const load = fields(get('LOAD')[0] ?? '')
  const cores = number(cpu[0], 0)

  const vitals = {
    uptime: number(fields(get('UP')[0] ?? '')[0]),
    load: [0, 1, 2].map((i) => number(load[i])),
    cores: cores >= 1 ? Math.floor(cores) : 1,
    cpuModel,
    kernel: (get('KERNEL')[0] ?? '').trim(),
    memTotal: mem.MemTotal ?? 0,
    memAvail: mem.MemAvailable ?? 0,
    swapTotal: mem.SwapTotal ?? 0,
    swapFree: mem.SwapFree ?? 0,
    disks: get('DISK')
      .filter((line) => line.trim() !== '')
      .map(diskEntry)
      .filter((disk) => disk.size > 0),
    ips: get('IP')
      .map((line) => line.trim())
      .filter(Boolean),
    procs: number(get('PROCS')[0]),
    users: number(get('USERS')[0]),
    cpuPct: share ?? previous?.cpuPct ?? null,
  }
  return { vitals, sample }
}

// Above 90 is danger, above 75 a warning.
export function percentTone(pct) {
  if (pct > 90) return 'danger'
  if (pct > 75) return 'warn'
  return ''
}

export const percentOf = (part, whole) => (whole > 0 ? (part / whole) * 100 : 0)

export const sessionsText = (procs, users) => `${procs} processes, ${users} ${users === 1 ? 'session' : 'sessions'}`

// Besides the markers: "ls -d /proc/[0-9]* | wc -l" counts process folders,
// whose names are numbers, so ls cannot mangle them.
export const scriptSamples = () => [
  { name: 'vitalsCommand', script: vitalsCommand, exclude: [MARKER_FINDING, 'SC2012'] },
]
