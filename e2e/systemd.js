// A booted Debian 12 with systemd as PID 1, for tests of what only such a
// server has: services and their logs, timedatectl and hostnamectl, a reboot
// and the reconnect after it, firewalld, fail2ban, cron's service.
//
//   const server = await SystemdServer.start()   // in beforeAll; ~15-60 s
//   SystemdServer.start({ with: ['nginx'] })     // a root that has more installed
//   server.host, server.port                     // its sshd, via a loopback relay
//   server.user, server.password                 // may use sudo with its password
//   await server.run('systemctl is-active cron') // as root inside: { code, stdout, stderr }
//   await server.stop()                          // in afterAll
//
// `systemdUnavailable()` says why it cannot run here (not root, a package
// missing). Share one server between the tests of a file: each start boots
// a container.
//
// The root file system is made once by mmdebstrap from this machine's own
// apt sources and kept in TOLVANRIK_TEST_CACHE (default
// /var/cache/tolvanrik-tests); each server boots an overlay of its own over
// it, so the cached root never changes and servers may run side by side.
// The container has a private network namespace: its firewall acts there
// only, and the tests reach its sshd only through a relay from a loopback
// port into that namespace. When the server reboots, systemd-nspawn ends
// and the fixture boots the same overlay again; the relay stays on its port
// and reaches whichever boot is current. Everything is stopped by its pid.
import { execFile, spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const PACKAGES =
  'systemd,systemd-sysv,dbus,netbase,openssh-server,sudo,cron,firewalld,nftables,fail2ban,iproute2,procps'
// Bumped when the root's making changes, so that a cached root is made again.
const ROOT_VERSION = '1'
const TOOLS = {
  mmdebstrap: '/usr/bin/mmdebstrap',
  'systemd-nspawn': '/usr/bin/systemd-nspawn',
  socat: '/usr/bin/socat',
  nsenter: '/usr/bin/nsenter',
  flock: '/usr/bin/flock',
  setpriv: '/usr/bin/setpriv',
  unshare: '/usr/bin/unshare',
}
// The container and the relay end with the test process, even when that one
// is killed: systemd-nspawn powers the container off on SIGTERM.
const UNTIL_PARENT_ENDS = ['--pdeathsig', 'SIGTERM', '--']
const PACKAGE_OF = { mmdebstrap: 'mmdebstrap', 'systemd-nspawn': 'systemd-container', socat: 'socat' }

export function systemdUnavailable() {
  if (process.getuid() !== 0) return 'booting a container needs root'
  for (const [tool, path] of Object.entries(TOOLS)) {
    if (!existsSync(path)) return `no ${tool} (${PACKAGE_OF[tool] ?? 'util-linux'} is not installed)`
  }
  return null
}

export function cacheFolder() {
  return process.env.TOLVANRIK_TEST_CACHE || '/var/cache/tolvanrik-tests'
}

// Resolves to { code, stdout, stderr } without holding up the caller's
// worker; `code` is null when a signal or the timeout ended it.
function run(file, args, { timeout = 120000, input } = {}) {
  return new Promise((resolve) => {
    const child = execFile(file, args, { encoding: 'utf8', timeout, maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
      const code = error ? (typeof error.code === 'number' ? error.code : null) : 0
      resolve({ code, stdout: stdout ?? '', stderr: stderr ?? '' })
    })
    if (input !== undefined) child.stdin.end(input)
  })
}

async function mustRun(file, args, options) {
  const result = await run(file, args, options)
  if (result.code !== 0) {
    throw new Error(`${file} ${args.join(' ')} failed (${result.code}): ${(result.stderr || result.stdout).trim()}`)
  }
  return result
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// The cached root, made now unless an earlier run made it; `more` names
// packages installed beside the usual ones (a root of its own: the server
// has no network to install them from). Side-by-side makers wait on one
// lock; a half-made root never takes the root's name.
export async function systemdRoot(more = []) {
  const cache = cacheFolder()
  mkdirSync(cache, { recursive: true, mode: 0o755 })
  const named = more.length ? `-${[...more].sort().join('-')}` : ''
  const root = join(cache, `bookworm-systemd-${ROOT_VERSION}${named}`)
  const script = [
    'set -eu',
    'root=$1; packages=$2',
    '[ -d "$root" ] && exit 0',
    'rm -rf "$root.making"',
    'mmdebstrap --quiet --variant=minbase --include="$packages" bookworm "$root.making"',
    // A reboot must not wait on a console login nobody gives.
    'rm -f "$root.making/etc/systemd/system/getty.target.wants/"*',
    'mv "$root.making" "$root"',
  ].join('\n')
  // Making it takes a minute or two, longer on a loaded machine.
  const packages = [PACKAGES, ...more].join(',')
  await mustRun(TOOLS.flock, [`${root}.lock`, 'sh', '-c', script, 'sh', root, packages], { timeout: 900000 })
  return root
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

// Whether an SSH banner comes back through the relay right now.
function bannerAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1')
    socket.setTimeout(3000)
    socket.once('data', (chunk) => {
      socket.destroy()
      resolve(chunk.toString().startsWith('SSH-'))
    })
    socket.once('error', () => resolve(false))
    socket.once('close', () => resolve(false))
    socket.once('timeout', () => {
      socket.destroy()
      resolve(false)
    })
  })
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
  } catch {
    return 0
  }
}

// The container's init, seen from here: the descendant of systemd-nspawn
// that is PID 1 in its own namespace.
function containerInit(nspawnPid) {
  for (const entry of readdirSync('/proc')) {
    const pid = Number(entry)
    if (!pid) continue
    let status
    try {
      status = readFileSync(`/proc/${pid}/status`, 'utf8')
    } catch {
      continue
    }
    const nspid = /^NSpid:\s+(.*)$/m.exec(status)?.[1].trim().split(/\s+/)
    if (!nspid || nspid.length < 2 || nspid[nspid.length - 1] !== '1') continue
    for (let up = parentOf(pid), steps = 0; up > 1 && steps < 5; up = parentOf(up), steps++) {
      if (up === nspawnPid) return pid
    }
  }
  return 0
}

export class SystemdServer {
  static async start({ with: more = [] } = {}) {
    const server = new SystemdServer()
    try {
      await server.#begin(more)
    } catch (error) {
      await server.stop()
      throw error
    }
    return server
  }

  #folder = mkdtempSync(join(tmpdir(), 'tolvanrik-systemd-'))
  #merged = join(this.#folder, 'merged')
  #inOverlay = []
  #nspawn = null
  #relay = null
  #stopping = false
  #boots = 0
  #booted = null
  host = '127.0.0.1'
  port = 0
  user = 'tolvanrik'
  password = randomBytes(12).toString('base64url')
  // The host key's fingerprint as the core shows it ("SHA256:...").
  fingerprint = ''
  // The container's host name, as systemd-nspawn names its machine.
  machine = `tolvanrik-${randomBytes(3).toString('hex')}`
  // PID 1 of the current boot, seen from this machine.
  init = 0

  async #begin(more) {
    const root = await systemdRoot(more)
    for (const name of ['upper', 'work', 'merged']) mkdirSync(join(this.#folder, name))
    // The overlay is mounted only inside a mount namespace of each process
    // that uses it (the set-up's chroot, each boot), so it goes with them:
    // a test killed before its stop leaves no mount behind.
    const overlay = join(this.#folder, 'in-overlay')
    writeFileSync(
      overlay,
      [
        '#!/bin/sh',
        'set -e',
        `mount -t overlay overlay -o 'lowerdir=${root},upperdir=${join(this.#folder, 'upper')},workdir=${join(this.#folder, 'work')}' '${this.#merged}'`,
        'exec "$@"',
        '',
      ].join('\n'),
      { mode: 0o755 },
    )
    this.#inOverlay = [TOOLS.unshare, '--mount', '--propagation', 'private', overlay]
    await this.#prepare()
    this.port = await freePort()
    this.#startRelay()
    await this.#boot()
    await this.waitUntilUp()
  }

  // In the overlay before the first boot: the account, a fresh host key,
  // the host name.
  async #prepare() {
    const inside = [
      'set -eu',
      'useradd --create-home --shell /bin/bash --groups sudo "$1"',
      'printf "%s:%s\\n" "$1" "$2" | chpasswd',
      'rm -f /etc/ssh/ssh_host_*',
      'ssh-keygen -q -t ed25519 -N "" -f /etc/ssh/ssh_host_ed25519_key',
      'printf "PasswordAuthentication yes\\nPermitRootLogin no\\nUseDNS no\\n" > /etc/ssh/sshd_config.d/tests.conf',
      'printf "%s\\n" "$3" > /etc/hostname',
      // No syslog daemon writes it here, and fail2ban's sshd jail will not
      // start without its log file.
      'touch /var/log/auth.log',
    ].join('\n')
    const [unshare, ...args] = this.#inOverlay
    await mustRun(unshare, [
      ...args,
      'chroot',
      this.#merged,
      'sh',
      '-c',
      inside,
      'sh',
      this.user,
      this.password,
      this.machine,
    ])
    const listed = await mustRun('ssh-keygen', [
      '-l',
      '-E',
      'sha256',
      '-f',
      join(this.#folder, 'upper/etc/ssh/ssh_host_ed25519_key.pub'),
    ])
    this.fingerprint = listed.stdout.split(' ')[1]
  }

  // Each connection to the loopback port enters the namespace of the boot
  // whose init the pid file names.
  #startRelay() {
    const pidFile = join(this.#folder, 'init.pid')
    writeFileSync(pidFile, '0\n')
    // A script, so that socat's address syntax never meets the command's.
    const enter = join(this.#folder, 'enter')
    writeFileSync(
      enter,
      `#!/bin/sh\nexec ${TOOLS.nsenter} -t "$(cat '${pidFile}')" -n ${TOOLS.socat} STDIO TCP:127.0.0.1:22\n`,
      { mode: 0o755 },
    )
    this.#relay = spawn(
      TOOLS.setpriv,
      [...UNTIL_PARENT_ENDS, TOOLS.socat, `TCP-LISTEN:${this.port},bind=127.0.0.1,reuseaddr,fork`, `EXEC:${enter}`],
      {
        stdio: 'ignore',
        detached: true,
      },
    )
  }

  #boot() {
    this.#boots++
    const log = join(this.#folder, `boot-${this.#boots}.log`)
    const child = spawn(
      TOOLS.setpriv,
      [
        ...UNTIL_PARENT_ENDS,
        ...this.#inOverlay,
        TOOLS['systemd-nspawn'],
        '-q',
        '--register=no',
        '--keep-unit',
        '--private-network',
        '-b',
        '-D',
        this.#merged,
        '-M',
        this.machine,
      ],
      { stdio: ['ignore', 'pipe', 'pipe'], detached: true },
    )
    let output = ''
    const keep = (chunk) => {
      output = (output + chunk).slice(-20000)
      writeFileSync(log, output)
    }
    child.stdout.on('data', keep)
    child.stderr.on('data', keep)
    this.#nspawn = child
    this.init = 0
    // The container's reboot ends systemd-nspawn; the same overlay boots again.
    child.once('exit', (code, signal) => {
      this.#nspawn = null
      this.init = 0
      if (this.#stopping) return
      if (code === 133) {
        this.#booted = this.#boot()
        return
      }
      this.#ended = `systemd-nspawn ended (${code ?? signal}): ${output.trim().split('\n').slice(-5).join('\n')}`
    })
    this.#booted = (async () => {
      for (let i = 0; i < 600 && this.#nspawn === child; i++) {
        const init = containerInit(child.pid)
        if (init) {
          this.init = init
          writeFileSync(join(this.#folder, 'init.pid'), `${init}\n`)
          return
        }
        await sleep(100)
      }
    })()
    return this.#booted
  }

  #ended = ''

  // Until the current boot's sshd answers through the relay; also after a
  // reboot. The bound only catches a boot that hangs.
  async waitUntilUp(timeout = 180000) {
    const deadline = Date.now() + timeout
    while (Date.now() < deadline) {
      if (this.#ended) throw new Error(`the systemd server is gone: ${this.#ended}`)
      await this.#booted
      if (this.init && (await bannerAnswers(this.port))) return
      await sleep(250)
    }
    throw new Error(`the systemd server did not come up within ${timeout / 1000} s:\n${this.log()}`)
  }

  // How many times it booted (a reboot adds one).
  get boots() {
    return this.#boots
  }

  log() {
    const path = join(this.#folder, `boot-${this.#boots}.log`)
    return existsSync(path) ? readFileSync(path, 'utf8') : ''
  }

  // A command as root inside the current boot (all its namespaces), for a
  // test's own set-up and checks; never what the page under test runs.
  async run(command, { timeout = 60000 } = {}) {
    if (!this.init) await this.waitUntilUp()
    return run(TOOLS.nsenter, ['-t', String(this.init), '-a', '/bin/sh', '-c', command], { timeout })
  }

  async stop() {
    this.#stopping = true
    const child = this.#nspawn
    if (child) {
      // systemd-nspawn asks the container to power off on SIGTERM.
      const ended = new Promise((resolve) => child.once('exit', resolve))
      process.kill(child.pid, 'SIGTERM')
      const timer = setTimeout(() => {
        try {
          process.kill(-child.pid, 'SIGKILL')
        } catch {
          // already gone
        }
      }, 30000)
      await ended
      clearTimeout(timer)
    }
    const relay = this.#relay
    this.#relay = null
    if (relay && relay.exitCode === null && relay.signalCode === null) {
      const ended = new Promise((resolve) => relay.once('exit', resolve))
      // The listener and the relays of connections still open, in its group.
      process.kill(-relay.pid, 'SIGTERM')
      await ended
    }
    rmSync(this.#folder, { recursive: true, force: true })
  }
}
