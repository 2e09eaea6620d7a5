// A real OpenSSH server on 127.0.0.1 for the end-to-end tests, with its own
// host key and configuration in a temporary folder, stopped by its pid.
// Password logins need an account with a known password, so as root the
// fixture makes a throw-away account and removes it again; without root the
// tests that need it are skipped (`sshdUnavailable` says why).
import { execFileSync, spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import {
  chmodSync,
  chownSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs'
import net from 'node:net'
import { tmpdir } from 'node:os'
import { basename, dirname, join } from 'node:path'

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

// Waits for the server's banner while its process lives: answers '' once it
// is there, or what the server's log says when it has ended. The bound only
// catches a server that hangs; a loaded machine may take long to start one.
async function waitForBanner(port, child, log) {
  const deadline = Date.now() + 90000
  let ended = child.exitCode !== null || child.signalCode !== null
  child.once('exit', () => (ended = true))
  while (Date.now() < deadline) {
    if (ended) return log().trim() || 'it ended without a word'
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
    if (banner.startsWith('SSH-')) return ''
    await new Promise((r) => setTimeout(r, 100))
  }
  return 'it did not answer within 90 s'
}

export class TestSshd {
  // With `sudo`, the account may run any command through sudo with its own
  // password, as an administrator's login on a managed server does.
  // With `secondPort`, the server also listens on `secondPort`, and its
  // sessions see a private /etc/ssh (fresh host keys, an sshd_config naming
  // the first port), a private /run (where the change's lock file goes) and
  // a "service" command that does nothing, so that the app may change the
  // SSH configuration without touching this machine's.
  // `env` holds variables that every session gets, and keeps through sudo.
  // `mounts` maps paths to what sshd and its sessions see there instead, in
  // a mount namespace of their own: a file or folder to bind over it, or a
  // function given the path's current text (read as sshd starts, so after
  // the throw-away account is made) that returns the text to show, as when a
  // bench shows thousands more accounts in /etc/passwd. The folders that hold
  // such texts are read-only there: useradd and the like fail inside.
  static async start({ sudo = false, secondPort = false, env = {}, mounts = {} } = {}) {
    const server = new TestSshd()
    server.env = env
    server.#mounts = mounts
    if (secondPort) server.secondPort = await freePort()
    try {
      await server.#begin(sudo)
    } catch (error) {
      // The caller gets no server to stop: the account and sshd go now.
      await server.stop()
      throw error
    }
    return server
  }

  #folder = mkdtempSync(join(tmpdir(), 'tolvanrik-e2e-sshd-'))
  #child = null
  #mounts = {}
  user = `tolvanrik-e2e-${randomBytes(3).toString('hex')}`
  password = randomBytes(12).toString('base64url')
  host = '127.0.0.1'
  port = 0
  secondPort = 0
  // With a second port: the folder the sessions see as /run.
  privateRun = ''
  env = {}

  // The sudo rule is written before sshd starts, so that it is among what
  // the sessions see of /etc whatever is mounted over it.
  async #begin(sudo) {
    execFileSync('useradd', ['--create-home', '--shell', '/bin/sh', this.user])
    execFileSync('chpasswd', [], { input: `${this.user}:${this.password}\n` })
    if (sudo) this.#allowSudo()
    this.port = await freePort()
    this.#newHostKey()
    // Between finding a port free and sshd binding it, another process may
    // take it (any outgoing connection may get it as its own port).
    for (let attempt = 1; ; attempt++) {
      const failure = await this.#run()
      if (!failure) return
      if (!/Address already in use/.test(failure) || attempt === 3) {
        throw new Error(`the test SSH server did not start: ${failure.split('\n').slice(-5).join('\n')}`)
      }
      this.port = await freePort()
      if (this.secondPort) this.secondPort = await freePort()
    }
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
    // sshd wants its privilege separation folder there, writable by root alone.
    const run = join(this.#folder, 'run')
    mkdirSync(join(run, 'sshd'), { recursive: true, mode: 0o755 })
    chmodSync(run, 0o755)
    this.privateRun = run
    return { etc, service, run }
  }

  // The mounts in sshd's namespace, as [kind, source, target]: the texts
  // given, each folder that holds some under a read-only overlay whose top
  // layer holds them (copies with the owner and mode of the files they stand
  // for, so the copy of /etc/shadow stays root's and the shadow group's);
  // then the binds, the second port's /etc/ssh and service first. A text is
  // not bound over its file: replacing the real file, as a useradd elsewhere
  // on this machine does, would drop such a mount.
  #mountSteps() {
    const overlays = new Map()
    const binds = []
    if (this.secondPort) {
      const { etc, service, run } = this.#privateEtcSsh()
      binds.push(['bind', etc, '/etc/ssh'], ['bind', service, '/usr/sbin/service'], ['bind', run, '/run'])
    }
    for (const [target, source] of Object.entries(this.#mounts)) {
      if (typeof source !== 'function') {
        binds.push(['bind', source, target])
        continue
      }
      const parent = dirname(target)
      if (!overlays.has(parent)) {
        const layer = join(this.#folder, `layer-${overlays.size}`)
        rmSync(layer, { recursive: true, force: true })
        mkdirSync(layer, { mode: 0o755 })
        overlays.set(parent, layer)
      }
      const copy = join(overlays.get(parent), basename(target))
      writeFileSync(copy, source(readFileSync(target, 'utf8')), { mode: 0o600 })
      const { uid, gid, mode } = statSync(target)
      chownSync(copy, uid, gid)
      chmodSync(copy, mode & 0o7777)
    }
    return [...[...overlays].map(([parent, layer]) => ['overlay', layer, parent]), ...binds]
  }

  #spawn(config) {
    const args = ['-D', '-f', config, '-E', join(this.#folder, 'sshd.log')]
    const steps = this.#mountSteps()
    if (!steps.length) return spawn(SSHD, args, { stdio: 'ignore' })
    // Triples of "kind source target" up to "--", then the command.
    const inside = [
      'while [ "$1" != -- ]; do',
      '  case $1 in',
      '    bind) mount --bind "$2" "$3" ;;',
      '    overlay) mount -t overlay overlay -o "lowerdir=$2:$3" "$3" ;;',
      '  esac || exit 1',
      '  shift 3',
      'done',
      'shift',
      'exec "$@"',
    ].join('\n')
    return spawn(
      'unshare',
      ['--mount', '--propagation', 'private', 'sh', '-c', inside, 'sh', ...steps.flat(), '--', SSHD, ...args],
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
    const before = this.log().length
    this.#child = this.#spawn(config)
    return waitForBanner(this.port, this.#child, () => this.log().slice(before))
  }

  // The same address with another host key, as after a reinstall.
  async replaceHostKey() {
    await this.#halt()
    this.#newHostKey()
    const failure = await this.#run()
    if (failure) throw new Error(`the test SSH server did not start again: ${failure}`)
  }

  log() {
    const path = join(this.#folder, 'sshd.log')
    return existsSync(path) ? readFileSync(path, 'utf8') : ''
  }

  async #halt() {
    const child = this.#child
    this.#child = null
    if (!child || child.exitCode !== null || child.signalCode !== null) return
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
