// A real Docker Engine for the tests: Debian's containerd and dockerd, started
// as root in a mount and network namespace of their own, with every folder,
// socket and pid file in one temporary folder, and stopped by their pids.
//
// Nothing of the machine's is used or changed: no /var/lib/docker, no
// /run/docker.sock or /run/containerd (a private /run hides them), no
// /etc/docker (the daemon's configuration and key file live here), no
// network (no default bridge, no iptables, no forwarding, and any network a
// test creates lives in the private namespace), no kernel module loaded (the
// vfs storage driver, the module-loading snapshotters off), no sysctl (the key
// limits the daemon would raise are files of our own in the namespace). The
// containers' cgroups sit under the daemon's own, in a group named for this
// engine that is removed again.
//
// No registry is reachable, so the test image is a root file system made here
// from Debian's static busybox and imported.
import { execFileSync, spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import {
  chmodSync,
  chownSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  renameSync,
  rmSync,
  rmdirSync,
  symlinkSync,
  copyFileSync,
  writeFileSync,
} from 'node:fs'
import { request } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const DOCKERD = '/usr/sbin/dockerd'
const CONTAINERD = '/usr/bin/containerd'
export const DOCKER = '/usr/bin/docker'
const BUSYBOX = '/bin/busybox'

export const TEST_IMAGE = 'tolvanrik-test/busybox:1'
// The image's own command: it logs a line and waits; TERM ends it at once
// (a shell as a container's first process ignores TERM unless it traps it).
const IMAGE_COMMAND = ['sh', '-c', "trap 'exit 0' TERM; echo started; while :; do sleep 3600 & wait $!; done"]

const READY_MS = 120000

// A dynamically linked busybox would find no libraries in the image.
function staticExecutable(path) {
  const elf = readFileSync(path)
  if (elf.readUInt32BE(0) !== 0x7f454c46) return false
  const phoff = Number(elf.readBigUInt64LE(0x20))
  const size = elf.readUInt16LE(0x36)
  const count = elf.readUInt16LE(0x38)
  for (let i = 0; i < count; i++) if (elf.readUInt32LE(phoff + i * size) === 3) return false // PT_INTERP
  return true
}

export function dockerEngineUnavailable() {
  if (process.getuid?.() !== 0) return 'the Docker engine is started as root'
  const missing = [DOCKERD, CONTAINERD, DOCKER, BUSYBOX, '/usr/bin/unshare', '/usr/bin/nsenter'].filter(
    (path) => !existsSync(path),
  )
  if (missing.length) return `not installed: ${missing.join(', ')}`
  if (!staticExecutable(BUSYBOX)) return `${BUSYBOX} is not the static one (busybox-static)`
  return null
}

function containerdConfig(dir) {
  return `version = 2
root = "${dir}/containerd/root"
state = "${dir}/containerd/state"
disabled_plugins = [
  "io.containerd.grpc.v1.cri",
  "io.containerd.snapshotter.v1.aufs",
  "io.containerd.snapshotter.v1.btrfs",
  "io.containerd.snapshotter.v1.devmapper",
  "io.containerd.snapshotter.v1.zfs",
]
[grpc]
  address = "${dir}/containerd.sock"
[ttrpc]
  address = "${dir}/containerd.sock.ttrpc"
[debug]
  address = ""
[metrics]
  address = ""
[plugins."io.containerd.internal.v1.opt"]
  path = "${dir}/containerd/opt"
`
}

// Inside the namespaces, before containerd starts: the key limits and /run
// become our own.
const NAMESPACE_SETUP =
  'mount --bind "$1" /proc/sys/kernel/keys/root_maxkeys && ' +
  'mount --bind "$2" /proc/sys/kernel/keys/root_maxbytes && ' +
  'mount -t tmpfs -o mode=0755 tolvanrik-run /run && shift 2 && exec "$@"'

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// One call of the engine's API on its socket: { status, body }.
export function engineRequest(socket, method, path, body) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? null : JSON.stringify(body)
    const req = request(
      {
        socketPath: socket,
        method,
        path,
        headers: text ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) } : {},
      },
      (res) => {
        const chunks = []
        res.on('data', (chunk) => chunks.push(chunk))
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }))
      },
    )
    req.on('error', reject)
    if (text) req.write(text)
    req.end()
  })
}

function spawnLogged(command, args, log) {
  const out = openSync(log, 'a')
  return spawn(command, args, { stdio: ['ignore', out, out] })
}

const exited = (child) => child.exitCode !== null || child.signalCode !== null

function stopChild(child, ms = 60000) {
  return new Promise((resolve) => {
    if (exited(child)) return resolve()
    const timer = setTimeout(() => child.kill('SIGKILL'), ms)
    child.once('exit', () => {
      clearTimeout(timer)
      resolve()
    })
    child.kill('SIGTERM')
  })
}

// Shims that outlived containerd, recognised by the containerd address they
// were started with: that address is this engine's own.
function leftoverShims(address) {
  const pids = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0')
      if (args[0].includes('containerd-shim') && args.includes(address)) pids.push(Number(entry))
    } catch {
      // gone meanwhile
    }
  }
  return pids
}

// The groups named `name` under this process's own cgroups, in every
// hierarchy; removing an empty one is all that is left to undo.
function removeCgroups(name) {
  const mounts = readFileSync('/proc/self/mountinfo', 'utf8')
    .split('\n')
    .map((line) => line.split(' '))
    .filter((fields) => {
      const type = fields[fields.indexOf('-') + 1]
      return type === 'cgroup' || type === 'cgroup2'
    })
    .map((fields) => fields[4])
  const paths = new Set(
    readFileSync('/proc/self/cgroup', 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => line.split(':').slice(2).join(':')),
  )
  for (const mount of mounts) {
    for (const path of paths) {
      try {
        rmdirSync(join(mount, path, name))
      } catch {
        // not in this hierarchy, or never made
      }
    }
  }
}

function buildRootFs(dir) {
  const bin = join(dir, 'bin')
  mkdirSync(bin, { recursive: true })
  for (const folder of ['etc', 'tmp', 'proc', 'sys', 'dev', 'data']) mkdirSync(join(dir, folder))
  copyFileSync(BUSYBOX, join(bin, 'busybox'))
  chmodSync(join(bin, 'busybox'), 0o755)
  for (const applet of execFileSync(BUSYBOX, ['--list']).toString().split('\n').filter(Boolean)) {
    if (applet !== 'busybox') symlinkSync('busybox', join(bin, applet))
  }
  writeFileSync(join(dir, 'etc', 'passwd'), 'root:x:0:0:root:/:/bin/sh\n')
  writeFileSync(join(dir, 'etc', 'group'), 'root:x:0:\n')
}

// { host, socket, dir, image, version, docker(...args), allow(gid), rootOnly(),
//   hide(), show(), stop() }
export async function startDockerEngine() {
  const dir = mkdtempSync(join(tmpdir(), 'tolvanrik-docker-'))
  chmodSync(dir, 0o755)
  const socket = join(dir, 'docker.sock')
  const address = join(dir, 'containerd.sock')
  const cgroup = `tolvanrik-docker-${randomBytes(4).toString('hex')}`
  const log = join(dir, 'engine.log')
  writeFileSync(join(dir, 'containerd.toml'), containerdConfig(dir))
  writeFileSync(join(dir, 'daemon.json'), JSON.stringify({ 'deprecated-key-path': join(dir, 'key.json') }))
  writeFileSync(join(dir, 'root_maxkeys'), '1000000\n')
  writeFileSync(join(dir, 'root_maxbytes'), '25000000\n')

  const children = []
  const engine = {
    dir,
    socket,
    host: `unix://${socket}`,
    image: TEST_IMAGE,
    log: () => (existsSync(log) ? readFileSync(log, 'utf8').slice(-20000) : ''),
  }

  engine.stop = async () => {
    for (const child of children.reverse()) await stopChild(child)
    for (const pid of leftoverShims(address)) {
      try {
        process.kill(pid, 'SIGKILL')
      } catch {
        // already gone
      }
    }
    removeCgroups(cgroup)
    rmSync(dir, { recursive: true, force: true })
  }

  try {
    const containerd = spawnLogged(
      'unshare',
      [
        '--mount',
        '--net',
        '--propagation',
        'private',
        'sh',
        '-c',
        NAMESPACE_SETUP,
        'sh',
        join(dir, 'root_maxkeys'),
        join(dir, 'root_maxbytes'),
        CONTAINERD,
        '--config',
        join(dir, 'containerd.toml'),
      ],
      log,
    )
    children.push(containerd)
    const deadline = Date.now() + READY_MS
    while (!existsSync(address)) {
      if (exited(containerd) || Date.now() > deadline) throw new Error('containerd did not start')
      await sleep(100)
    }
    const dockerd = spawnLogged(
      'nsenter',
      [
        `--target=${containerd.pid}`,
        '--mount',
        '--net',
        '--',
        DOCKERD,
        `--config-file=${join(dir, 'daemon.json')}`,
        `--data-root=${join(dir, 'data')}`,
        `--exec-root=${join(dir, 'exec')}`,
        `--pidfile=${join(dir, 'docker.pid')}`,
        `--host=unix://${socket}`,
        '--group=root',
        `--containerd=${address}`,
        '--containerd-namespace=tolvanrik-test',
        '--containerd-plugins-namespace=tolvanrik-test-plugins',
        '--bridge=none',
        '--iptables=false',
        '--ip6tables=false',
        '--ip-forward=false',
        '--ip-masq=false',
        '--storage-driver=vfs',
        '--exec-opt=native.cgroupdriver=cgroupfs',
        `--cgroup-parent=${cgroup}`,
        '--shutdown-timeout=5',
      ],
      log,
    )
    children.push(dockerd)
    for (;;) {
      if (exited(dockerd) || Date.now() > deadline) throw new Error('dockerd did not start')
      const answer = await engineRequest(socket, 'GET', '/_ping').catch(() => null)
      if (answer?.status === 200) break
      await sleep(200)
    }

    engine.docker = (...args) => execFileSync(DOCKER, ['-H', engine.host, ...args], { stdio: 'pipe' }).toString()
    engine.version = engine.docker('version', '--format', '{{.Server.Version}}').trim()

    const rootfs = join(dir, 'rootfs')
    buildRootFs(rootfs)
    execFileSync(
      'sh',
      [
        '-c',
        'tar -C "$1" -c . | "$2" -H "$3" import --change "$4" - "$5"',
        'sh',
        rootfs,
        DOCKER,
        engine.host,
        `CMD ${JSON.stringify(IMAGE_COMMAND)}`,
        TEST_IMAGE,
      ],
      { stdio: 'pipe' },
    )
  } catch (failure) {
    const text = engine.log()
    await engine.stop()
    throw new Error(`${failure.message}\n${text}`)
  }

  // Who may use the socket: root and the members of `gid`, or root alone.
  engine.allow = (gid) => chownSync(socket, 0, gid)
  engine.rootOnly = () => chownSync(socket, 0, 0)
  // The socket out of sight, so that no one reaches the engine, and back.
  engine.hide = () => renameSync(socket, `${socket}.hidden`)
  engine.show = () => renameSync(`${socket}.hidden`, socket)
  return engine
}

// A compose project "shop" with a running, a paused and an exited container,
// a network and named volumes: the scene the Docker page's tests look at.
export function addShopScene(engine) {
  const docker = engine.docker
  docker('network', 'create', 'shop_default')
  docker('volume', 'create', 'scratch')
  const shop = ['--label', 'com.docker.compose.project=shop']
  docker(
    'run',
    '-d',
    '--name',
    'web',
    ...shop,
    '--network',
    'shop_default',
    '-p',
    '8080:80',
    '-v',
    'shop_static:/www',
    engine.image,
  )
  docker('run', '-d', '--name', 'cache', ...shop, engine.image)
  docker('pause', 'cache')
  docker('run', '-d', '--name', 'old-db', '-v', 'pgdata:/var/lib/db', engine.image, 'true')
}
