// What the overview page shows, worked out from the vitals record and the
// session, so that the component only lays it out.
import { formatBytes, formatDuration } from '../../utils.js'
import { percentOf, percentTone, sessionsText } from './vitals.js'

const percentText = (pct) => `${pct.toFixed(1)}%`

// The four tiles of "Live usage": { label, value, bar (0..100 or null), tone, sub }.
export function usageTiles(v) {
  const memUsed = v.memTotal - v.memAvail
  const memPct = percentOf(memUsed, v.memTotal)
  const swapUsed = v.swapTotal - v.swapFree
  const swapPct = percentOf(swapUsed, v.swapTotal)
  return [
    {
      label: 'CPU',
      value: v.cpuPct === null ? '…' : percentText(v.cpuPct),
      bar: v.cpuPct ?? 0,
      tone: percentTone(v.cpuPct ?? 0),
      sub: `${v.cores} cores, load ${v.load.map((l) => l.toFixed(2)).join(' ')}`,
    },
    {
      label: 'Memory',
      value: percentText(memPct),
      bar: memPct,
      tone: percentTone(memPct),
      sub: `${formatBytes(memUsed)} of ${formatBytes(v.memTotal)}`,
    },
    v.swapTotal !== 0
      ? {
          label: 'Swap',
          value: percentText(swapPct),
          bar: swapPct,
          tone: '',
          sub: `${formatBytes(swapUsed)} of ${formatBytes(v.swapTotal)}`,
        }
      : { label: 'Swap', value: 'Off', bar: null, tone: '', sub: 'No swap configured' },
    { label: 'Uptime', value: formatDuration(v.uptime), bar: null, tone: '', sub: sessionsText(v.procs, v.users) },
  ]
}

export function systemRows(session, v) {
  const sys = session.sys ?? {}
  return [
    ['Hostname', sys.hostname ?? ''],
    ['Operating system', sys.osName ?? ''],
    ['Kernel', v.kernel],
    ['Architecture', sys.arch ?? ''],
    ['Processor', v.cpuModel || 'Unknown'],
    ['Package manager', sys.pkg || 'Unknown'],
    ['Init system', sys.systemd ? 'systemd' : 'Other'],
    ['Logged in as', `${session.profile.username}${session.isRoot ? ' (root)' : ''}`],
  ]
}

export function networkRows(session, v) {
  const label = v.ips.length > 1 ? 'IP addresses' : 'IP address'
  return [
    ...v.ips.map((ip, i) => [i === 0 ? label : '', ip]),
    ['SSH endpoint', `${session.profile.host}:${session.profile.port}`],
    ['Host key', session.info?.fingerprint ?? ''],
  ]
}

export function diskRows(disks) {
  return disks.map((disk) => {
    const pct = percentOf(disk.used, disk.size)
    return {
      ...disk,
      pct,
      tone: percentTone(pct),
      usage: `${Math.round(pct)}%`,
      usedText: formatBytes(disk.used),
      freeText: formatBytes(disk.avail),
      sizeText: formatBytes(disk.size),
    }
  })
}
