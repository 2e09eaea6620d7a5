// A private session bus with a Secret Service on it, for tests that save
// profiles with secrets: never the user's own keyring. Stopped by pid.
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

function ownsSecrets(env) {
  try {
    const out = execFileSync(
      'dbus-send',
      [
        '--session',
        '--print-reply',
        '--dest=org.freedesktop.DBus',
        '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner',
        'string:org.freedesktop.secrets',
      ],
      { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] },
    )
    return out.includes('boolean true')
  } catch {
    return false
  }
}

export async function startSecretService() {
  const folder = mkdtempSync(join(tmpdir(), 'tolvanrik-secrets-'))
  const env = {
    ...process.env,
    HOME: join(folder, 'home'),
    XDG_DATA_HOME: join(folder, 'data'),
    XDG_CONFIG_HOME: join(folder, 'config'),
    XDG_CACHE_HOME: join(folder, 'cache'),
    XDG_RUNTIME_DIR: join(folder, 'runtime'),
  }
  for (const dir of ['home', 'data', 'config', 'cache', 'runtime'])
    execFileSync('mkdir', ['-m', '700', '-p', join(folder, dir)])
  // A child of ours, not a forked daemon: stopping it can never signal
  // another process that took its pid after it ended.
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    env,
    stdio: ['ignore', 'pipe', 'ignore'],
  })
  env.DBUS_SESSION_BUS_ADDRESS = await new Promise((resolve, reject) => {
    let out = ''
    bus.stdout.on('data', (chunk) => {
      out += chunk
      if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')).trim())
    })
    bus.once('exit', () => reject(new Error('the session bus did not start')))
  })
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
  })
  keyring.stdin.end('test-keyring')
  for (let i = 0; i < 100 && !ownsSecrets(env); i++) await sleep(100)
  if (!ownsSecrets(env)) {
    keyring.kill('SIGTERM')
    bus.kill('SIGTERM')
    throw new Error('the Secret Service did not start')
  }
  return {
    env,
    folder,
    async stop() {
      keyring.kill('SIGTERM')
      bus.kill('SIGTERM')
      rmSync(folder, { recursive: true, force: true })
    },
  }
}
