// Debian's cron daemon for the tests, started in the foreground without
// systemd and stopped by its pid.
import { execFileSync, spawn } from 'node:child_process'
import { chmodSync, chownSync, cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { runCommand } from '../../../testing/commands.js'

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

// A cron daemon of the test's own, in a mount namespace where it sees the
// files the test gives (/etc/environment, /etc/default/locale), an empty spool,
// no system crontabs (they run on the host's daemon) and a /run of its own (so
// that it takes no lock another daemon holds). Nothing outside changes.
// `exec(script)` runs a script as root in the same namespace, where crontab
// writes to that spool: { code, stdout, stderr }.
export async function startIsolatedCronDaemon({ environment = '', locale = '' } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvanrik-cron-'))
  writeFileSync(join(dir, 'environment'), environment)
  cpSync('/etc/default', join(dir, 'default'), { recursive: true })
  writeFileSync(join(dir, 'default', 'locale'), locale)
  writeFileSync(join(dir, 'crontab'), '')
  for (const name of ['run', 'cron.d', 'spool']) mkdirSync(join(dir, name))
  const group = execFileSync('getent', ['group', 'crontab']).toString().split(':')[2]
  chownSync(join(dir, 'spool'), 0, Number(group))
  chmodSync(join(dir, 'spool'), 0o1730)
  const binds = [
    ['environment', '/etc/environment'],
    ['default', '/etc/default'],
    ['crontab', '/etc/crontab'],
    ['cron.d', '/etc/cron.d'],
    ['spool', '/var/spool/cron/crontabs'],
    ['run', '/run'],
  ]
  const script = `set -e; ${binds.map(([from, to]) => `mount --bind "$1/${from}" ${to}`).join('; ')}; exec ${CRON} -f`
  const child = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c', script, 'sh', dir], { stdio: 'ignore' })
  const early = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 1500)
    child.once('exit', (code) => {
      clearTimeout(timer)
      resolve(code ?? 'signal')
    })
  })
  if (early !== null) {
    rmSync(dir, { recursive: true, force: true })
    throw new Error(`the isolated cron ended at once (exit ${early})`)
  }
  return {
    pid: child.pid,
    dir,
    exec: (command) => runCommand('nsenter', ['-t', String(child.pid), '-m', '--', 'sh', '-c', command]),
    stop: () =>
      new Promise((resolve) => {
        const done = () => {
          rmSync(dir, { recursive: true, force: true })
          resolve()
        }
        if (child.exitCode !== null || child.signalCode !== null) return done()
        child.once('exit', done)
        process.kill(child.pid, 'SIGTERM')
      }),
  }
}
