// Reboot and power off, now or later, and what the power dialog shows.
import { sh, unquoted } from '../../shell.js'

// One boot's identity: compared before and after a reboot to tell a server
// that is back from one that never went down.
export const bootIdCmd = sh.script(
  "cat /proc/sys/kernel/random/boot_id 2>/dev/null || awk '/^btime/ {print $2}' /proc/stat",
)

export const POWER_KINDS = ['reboot', 'poweroff']
export const MAX_DELAY_MINUTES = 31 * 24 * 60

export const POWER_DELAYS = [
  { minutes: 0, label: 'Now' },
  { minutes: 1, label: 'In 1 minute' },
  { minutes: 5, label: 'In 5 minutes' },
  { minutes: 15, label: 'In 15 minutes' },
  { minutes: 30, label: 'In 30 minutes' },
  { minutes: 60, label: 'In 1 hour' },
]

// Now: detached, two seconds later, so that the command still answers. Later:
// shutdown's own schedule, which warns logged-in users with the message.
export function powerScript(kind, minutes) {
  const action = unquoted.keyword(kind, POWER_KINDS)
  const delay = unquoted.int(minutes, { min: Number.MIN_SAFE_INTEGER, max: MAX_DELAY_MINUTES })
  if (Number(String(delay)) <= 0) {
    return sh`nohup sh -c 'sleep 2; if [ -d /run/systemd/system ]; then systemctl ${action}; else ${action}; fi' >/dev/null 2>&1 </dev/null & echo scheduled`
  }
  const flag = unquoted.keyword(kind === 'reboot' ? '-r' : '-P', ['-r', '-P'])
  const message = `Scheduled ${kind} from Tolvanrik`
  return sh`if [ -d /run/systemd/system ]; then shutdown ${flag} +${delay} ${message} 2>&1; else nohup shutdown ${flag} +${delay} ${message} >/dev/null 2>&1 </dev/null & fi`
}

export const cancelShutdownCmd = sh.script('shutdown -c 2>&1')

// Power off only once the profile's name is typed: there is no way back from
// it without the provider's console.
export function powerAllowed({ kind, typed, name, busy }) {
  if (busy) return false
  return kind !== 'poweroff' || String(typed ?? '').trim() === name
}

export const powerButtonLabel = (kind, minutes) =>
  ` ${kind === 'poweroff' ? 'Power off' : 'Reboot'}${minutes > 0 ? ` in ${minutes} min` : ' now'}`

export const scheduledToast = (kind, minutes) =>
  `${kind === 'poweroff' ? 'Shutdown' : 'Reboot'} scheduled in ${minutes} min. Logged-in users are warned.`

// " A reboot is scheduled for {when}. " for the scheduled mode.
export const scheduledNotice = (scheduled, when) =>
  ` A ${scheduled.mode === 'reboot' ? 'reboot' : 'shutdown'} is scheduled for ${when}. `

export function rebootRequiredNotice(pkgs = []) {
  let text = ' A reboot is required to finish installing updates'
  if (pkgs.length) text += ` (${pkgs.slice(0, 6).join(', ')}${pkgs.length > 6 ? '…' : ''})`
  return `${text}. `
}

export const runningTasksWarning = (count) =>
  `${count} task(s) are still running on this server and will be interrupted.`

export function scriptSamples() {
  return [
    { name: 'reboot now', script: powerScript('reboot', 0) },
    { name: 'power off now', script: powerScript('poweroff', 0) },
    { name: 'reboot later', script: powerScript('reboot', 60) },
    { name: 'power off later', script: powerScript('poweroff', 15) },
  ]
}
