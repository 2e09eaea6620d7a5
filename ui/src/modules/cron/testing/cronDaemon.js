// Debian's cron daemon for the tests, started in the foreground without
// systemd and stopped by its pid.
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'

const CRON = '/usr/sbin/cron'

export function cronUnavailable() {
  if (process.getuid?.() !== 0) return 'the cron daemon runs as root'
  if (!existsSync(CRON) || !existsSync('/usr/bin/crontab')) return 'the cron package is not installed'
  return null
}

export async function startCronDaemon() {
  const child = spawn(CRON, ['-f'], { stdio: 'ignore' })
  // A daemon that cannot take its lock ends at once.
  const early = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 700)
    child.once('exit', (code) => {
      clearTimeout(timer)
      resolve(code ?? 'signal')
    })
  })
  if (early !== null) throw new Error(`cron ended at once (exit ${early}); is another cron running?`)
  return {
    pid: child.pid,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve()
        child.once('exit', () => resolve())
        process.kill(child.pid, 'SIGTERM')
      }),
  }
}
