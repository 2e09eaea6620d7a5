import { describe, expect, it } from 'vitest'
import {
  bootIdCmd,
  cancelShutdownCmd,
  powerAllowed,
  powerButtonLabel,
  powerScript,
  rebootRequiredNotice,
  runningTasksWarning,
  scheduledNotice,
  scheduledToast,
} from './power.js'

describe('power scripts', () => {
  it('now: detached, through systemctl when systemd runs, and prints "scheduled"', () => {
    expect(String(powerScript('reboot', 0))).toBe(
      "nohup sh -c 'sleep 2; if [ -d /run/systemd/system ]; then systemctl reboot; else reboot; fi' >/dev/null 2>&1 </dev/null & echo scheduled",
    )
    expect(String(powerScript('poweroff', -5))).toContain('systemctl poweroff; else poweroff;')
  })

  it('later: shutdown with its flag, the delay and the wall text', () => {
    expect(String(powerScript('poweroff', 15))).toBe(
      "if [ -d /run/systemd/system ]; then shutdown -P +15 'Scheduled poweroff from Tolvanrik' 2>&1; else nohup shutdown -P +15 'Scheduled poweroff from Tolvanrik' >/dev/null 2>&1 </dev/null & fi",
    )
    expect(String(powerScript('reboot', 60))).toContain("shutdown -r +60 'Scheduled reboot from Tolvanrik' 2>&1")
  })

  it.each([
    ['halt', 0],
    ['reboot; rm -rf /', 0],
    ['reboot', '5; id'],
    ['reboot', 1.5],
    ['reboot', 50000],
  ])('refuses %j in %j minutes', (kind, minutes) => {
    expect(() => powerScript(kind, minutes)).toThrow()
  })

  it('the constant commands', () => {
    expect(String(bootIdCmd)).toBe(
      "cat /proc/sys/kernel/random/boot_id 2>/dev/null || awk '/^btime/ {print $2}' /proc/stat",
    )
    expect(String(cancelShutdownCmd)).toBe('shutdown -c 2>&1')
  })
})

describe('the power dialog', () => {
  it('power off waits for the profile name, blanks ignored; reboot does not', () => {
    const base = { name: 'web 1', busy: false }
    expect(powerAllowed({ ...base, kind: 'poweroff', typed: 'web' })).toBe(false)
    expect(powerAllowed({ ...base, kind: 'poweroff', typed: '  web 1 ' })).toBe(true)
    expect(powerAllowed({ ...base, kind: 'reboot', typed: '' })).toBe(true)
    expect(powerAllowed({ ...base, kind: 'reboot', typed: '', busy: true })).toBe(false)
  })

  it('texts', () => {
    expect(powerButtonLabel('reboot', 0)).toBe(' Reboot now')
    expect(powerButtonLabel('poweroff', 5)).toBe(' Power off in 5 min')
    expect(scheduledToast('reboot', 60)).toBe('Reboot scheduled in 60 min. Logged-in users are warned.')
    expect(scheduledToast('poweroff', 1)).toBe('Shutdown scheduled in 1 min. Logged-in users are warned.')
    expect(scheduledNotice({ mode: 'poweroff' }, '2024-01-01 10:00')).toBe(
      ' A shutdown is scheduled for 2024-01-01 10:00. ',
    )
    expect(runningTasksWarning(2)).toBe('2 task(s) are still running on this server and will be interrupted.')
  })

  it('names at most six of the packages that want a reboot', () => {
    const pkgs = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']
    expect(rebootRequiredNotice(pkgs)).toBe(' A reboot is required to finish installing updates (a, b, c, d, e, f…). ')
    expect(rebootRequiredNotice(['linux-image'])).toBe(
      ' A reboot is required to finish installing updates (linux-image). ',
    )
    expect(rebootRequiredNotice([])).toBe(' A reboot is required to finish installing updates. ')
  })
})
