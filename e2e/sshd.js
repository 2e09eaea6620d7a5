// A real OpenSSH server on 127.0.0.1 for the end-to-end tests, with its own
// host key and configuration in a temporary folder, stopped by its pid.
// Password logins need an account with a known password, so as root the
// fixture makes a throw-away account and removes it again; without root the
// tests that need it are skipped (`sshdUnavailable` says why).
import { execFileSync, spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const SSHD = '/usr/sbin/sshd'

export function sshdUnavailable() {
  if (process.getuid() !== 0) return 'password logins need a throw-away account, which only root can make'
  if (!existsSync(SSHD)) return 'OpenSSH server is not installed'
  return null
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
    server.on('error', reject)
  })
}

async function waitForBanner(port, deadline) {
  while (Date.now() < deadline) {
    const banner = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1')
      socket.setTimeout(1000)
      socket.once('data', (chunk) => {
        socket.destroy()
        resolve(chunk.toString())
      })
      socket.once('error', () => resolve(''))
      socket.once('timeout', () => {
        socket.destroy()
        resolve('')
      })
    })
    if (banner.startsWith('SSH-')) return
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error('the test SSH server did not answer')
}

export class TestSshd {
  // With `sudo`, the account may run any command through sudo with its own
  // password, as an administrator's login on a managed server does.
  // With `secondPort`, the server also listens on `secondPort`, and its
  // sessions see a private /etc/ssh (fresh host keys, an sshd_config naming
  // the first port) and a "service" command that does nothing, so that the
  // app may change the SSH configuration without touching this machine's.
  // `env` holds variables that every session gets, and keeps through sudo.
  static async start({ sudo = false, secondPort = false, env = {} } = {}) {
    const server = new TestSshd()
    server.env = env
    if (secondPort) server.secondPort = await freePort()
    await server.#begin()
    if (sudo) server.#allowSudo()
    return server
  }

  #folder = mkdtempSync(join(tmpdir(), 'tolvanrik-e2e-sshd-'))
  #child = null
  user = `tolvanrik-e2e-${randomBytes(3).toString('hex')}`
  password = randomBytes(12).toString('base64url')
  host = '127.0.0.1'
  port = 0
  secondPort = 0
  env = {}

  async #begin() {
    execFileSync('useradd', ['--create-home', '--shell', '/bin/sh', this.user])
    execFileSync('chpasswd', [], { input: `${this.user}:${this.password}\n` })
    this.port = await freePort()
    this.#newHostKey()
    await this.#run()
  }

  #sudoers = null

  #allowSudo() {
    const path = `/etc/sudoers.d/${this.user}`
    const keep = Object.keys(this.env).map((name) => `Defaults:${this.user} env_keep += "${name}"\n`)
    writeFileSync(path, `${this.user} ALL=(ALL:ALL) ALL\nDefaults:${this.user} !requiretty\n${keep.join('')}`, {
      mode: 0o440,
    })
    execFileSync('visudo', ['-cqf', path])
    this.#sudoers = path
  }

  #newHostKey() {
    const key = join(this.#folder, 'host_ed25519')
    rmSync(key, { force: true })
    rmSync(`${key}.pub`, { force: true })
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key])
  }

  // The /etc/ssh the sessions see when the server has a second port.
  #privateEtcSsh() {
    const etc = join(this.#folder, 'etc-ssh')
    mkdirSync(join(etc, 'sshd_config.d'), { recursive: true })
    const key = join(etc, 'ssh_host_ed25519_key')
    if (!existsSync(key)) execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key])
    writeFileSync(
      join(etc, 'sshd_config'),
      [
        'Include /etc/ssh/sshd_config.d/*.conf',
        `Port ${this.port}`,
        'HostKey /etc/ssh/ssh_host_ed25519_key',
        'UsePAM no',
        'KbdInteractiveAuthentication no',
        'Subsystem sftp /usr/lib/openssh/sftp-server',
        '',
      ].join('\n'),
    )
    const service = join(this.#folder, 'service')
    writeFileSync(service, '#!/bin/sh\nexit 0\n', { mode: 0o755 })
    return { etc, service }
  }

  #spawn(config) {
    const args = ['-D', '-f', config, '-E', join(this.#folder, 'sshd.log')]
    if (!this.secondPort) return spawn(SSHD, args, { stdio: 'ignore' })
    const { etc, service } = this.#privateEtcSsh()
    const inside = 'mount --bind "$1" /etc/ssh && mount --bind "$2" /usr/sbin/service && shift 2 && exec "$@"'
    return spawn(
      'unshare',
      ['--mount', '--propagation', 'private', 'sh', '-c', inside, 'sh', etc, service, SSHD, ...args],
      { stdio: 'ignore' },
    )
  }

  async #run() {
    mkdirSync('/run/sshd', { recursive: true, mode: 0o755 })
    const config = join(this.#folder, 'sshd_config')
    writeFileSync(
      config,
      [
        `Port ${this.port}`,
        ...(this.secondPort ? [`Port ${this.secondPort}`] : []),
        'ListenAddress 127.0.0.1',
        `HostKey ${join(this.#folder, 'host_ed25519')}`,
        `PidFile ${join(this.#folder, 'sshd.pid')}`,
        'StrictModes no',
        'UsePAM no',
        'PasswordAuthentication yes',
        'KbdInteractiveAuthentication no',
        'PermitRootLogin no',
        `AllowUsers ${this.user}`,
        ...Object.entries(this.env).map(([name, value]) => `SetEnv ${name}=${value}`),
        'Subsystem sftp /usr/lib/openssh/sftp-server',
        '',
      ].join('\n'),
    )
    this.#child = this.#spawn(config)
    await waitForBanner(this.port, Date.now() + 15000)
  }

  // The same address with another host key, as after a reinstall.
  async replaceHostKey() {
    await this.#halt()
    this.#newHostKey()
    await this.#run()
  }

  log() {
    const path = join(this.#folder, 'sshd.log')
    return existsSync(path) ? readFileSync(path, 'utf8') : ''
  }

  async #halt() {
    const child = this.#child
    this.#child = null
    if (!child || child.exitCode !== null) return
    await new Promise((resolve) => {
      child.once('exit', resolve)
      child.kill('SIGTERM')
    })
  }

  // A test that gave the account a crontab takes it away; none is fine.
  removeCrontab() {
    try {
      execFileSync('crontab', ['-u', this.user, '-r'], { stdio: 'ignore' })
    } catch {
      // it has none
    }
  }

  async stop() {
    await this.#halt()
    if (this.#sudoers) rmSync(this.#sudoers, { force: true })
    try {
      execFileSync('userdel', ['--force', '--remove', this.user], {
        stdio: 'ignore',
      })
    } catch {
      // Already gone, or its home was shared out from under us: nothing left to undo.
    }
    rmSync(this.#folder, { recursive: true, force: true })
  }
}
