// A small Docker Engine API of our own on a unix socket, for running the real
// docker command-line tool against without a daemon. It answers the endpoints
// the Docker page's commands reach, in the API's documented shapes, and keeps
// the containers' states so that actions change what the next listing shows.
// Every request is recorded, so a test can see what the tool asked for.
import { chmodSync, chownSync, mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export const API_VERSION = '1.41'
export const ENGINE_VERSION = '24.0.7'

const hex = (seed) => seed.repeat(64).slice(0, 64)
const CREATED = 1714557600 // 2024-05-01 10:00:00 UTC

const IMAGES = [
  { id: hex('a1'), tags: ['nginx:1.25-alpine'], size: 43_300_000, containers: 1 },
  { id: hex('b2'), tags: ['redis:7-alpine'], size: 41_200_000, containers: 1 },
  { id: hex('c3'), tags: ['postgres:16'], size: 431_000_000, containers: 1 },
  { id: hex('d4'), tags: null, size: 12_500_000, containers: 0 },
]

function initialContainers() {
  return [
    {
      id: hex('1f'),
      name: 'web',
      image: 'nginx:1.25-alpine',
      imageId: IMAGES[0].id,
      command: "/docker-entrypoint.sh nginx -g 'daemon off;'",
      state: 'running',
      // Published on IPv4 and IPv6: the listing shows the port twice.
      ports: [
        { IP: '0.0.0.0', PrivatePort: 80, PublicPort: 8080, Type: 'tcp' },
        { IP: '::', PrivatePort: 80, PublicPort: 8080, Type: 'tcp' },
      ],
      labels: { 'com.docker.compose.project': 'shop', 'com.docker.compose.service': 'web' },
      mounts: [{ name: 'shop_static', destination: '/usr/share/nginx/html' }],
    },
    {
      id: hex('2e'),
      name: 'cache',
      image: 'redis:7-alpine',
      imageId: IMAGES[1].id,
      command: 'docker-entrypoint.sh redis-server',
      state: 'paused',
      ports: [{ PrivatePort: 6379, Type: 'tcp' }],
      labels: { 'com.docker.compose.project': 'shop' },
      mounts: [],
    },
    {
      id: hex('3d'),
      name: 'old-db',
      image: 'postgres:16',
      imageId: IMAGES[2].id,
      command: 'docker-entrypoint.sh postgres',
      state: 'exited',
      ports: [],
      labels: {},
      mounts: [{ name: 'pgdata', destination: '/var/lib/postgresql/data' }],
    },
  ]
}

const VOLUMES = ['shop_static', 'pgdata', 'scratch']
const NETWORKS = [
  { id: hex('9a'), name: 'bridge', driver: 'bridge', scope: 'local' },
  { id: hex('8b'), name: 'host', driver: 'host', scope: 'local' },
  { id: hex('7c'), name: 'none', driver: 'null', scope: 'local' },
  { id: hex('6d'), name: 'shop_default', driver: 'bridge', scope: 'local' },
]

const STATUS = {
  running: 'Up 2 hours',
  paused: 'Up 2 hours (Paused)',
  exited: 'Exited (0) 3 days ago',
  created: 'Created',
}

function listedContainer(c) {
  return {
    Id: c.id,
    Names: [`/${c.name}`],
    Image: c.image,
    ImageID: `sha256:${c.imageId}`,
    Command: c.command,
    Created: CREATED,
    Ports: c.ports,
    SizeRw: 1200,
    SizeRootFs: 43_301_200,
    Labels: c.labels,
    State: c.state,
    Status: STATUS[c.state],
    HostConfig: { NetworkMode: 'bridge' },
    NetworkSettings: { Networks: { bridge: { NetworkID: NETWORKS[0].id, IPAddress: '172.17.0.2' } } },
    Mounts: mountsOf(c),
  }
}

const mountsOf = (c) =>
  c.mounts.map((m) => ({
    Type: 'volume',
    Name: m.name,
    Source: `/var/lib/docker/volumes/${m.name}/_data`,
    Destination: m.destination,
    Driver: 'local',
    Mode: 'z',
    RW: true,
    Propagation: '',
  }))

function inspectedContainer(c) {
  return {
    Id: c.id,
    Created: new Date(CREATED * 1000).toISOString(),
    Path: c.command.split(' ')[0],
    Args: c.command.split(' ').slice(1),
    State: {
      Status: c.state,
      Running: c.state === 'running' || c.state === 'paused',
      Paused: c.state === 'paused',
      Restarting: false,
      OOMKilled: false,
      Dead: false,
      Pid: c.state === 'exited' ? 0 : 4242,
      ExitCode: 0,
      Error: '',
      StartedAt: new Date(CREATED * 1000).toISOString(),
      FinishedAt: '0001-01-01T00:00:00Z',
    },
    Image: `sha256:${c.imageId}`,
    Name: `/${c.name}`,
    RestartCount: 0,
    Driver: 'overlay2',
    Platform: 'linux',
    HostConfig: { NetworkMode: 'bridge', RestartPolicy: { Name: 'no', MaximumRetryCount: 0 } },
    Mounts: mountsOf(c),
    Config: { Hostname: c.id.slice(0, 12), Image: c.image, Labels: c.labels, Env: ['PATH=/usr/bin:/bin'] },
    NetworkSettings: { Networks: {} },
  }
}

function listedImage(image) {
  return {
    Id: `sha256:${image.id}`,
    ParentId: '',
    RepoTags: image.tags,
    RepoDigests: image.tags ? [`${image.tags[0].split(':')[0]}@sha256:${hex('e5')}`] : null,
    Created: CREATED - 86400 * 20,
    Size: image.size,
    VirtualSize: image.size,
    SharedSize: -1,
    Labels: null,
    Containers: image.containers,
  }
}

const volume = (name) => ({
  CreatedAt: '2024-05-01T10:00:00Z',
  Driver: 'local',
  Labels: name.startsWith('shop_') ? { 'com.docker.compose.project': 'shop' } : null,
  Mountpoint: `/var/lib/docker/volumes/${name}/_data`,
  Name: name,
  Options: null,
  Scope: 'local',
})

const network = (n) => ({
  Name: n.name,
  Id: n.id,
  Created: '2024-05-01T10:00:00.000000000Z',
  Scope: n.scope,
  Driver: n.driver,
  EnableIPv6: false,
  IPAM: { Driver: 'default', Options: null, Config: n.driver === 'bridge' ? [{ Subnet: '172.17.0.0/16' }] : [] },
  Internal: false,
  Attachable: false,
  Ingress: false,
  ConfigFrom: { Network: '' },
  ConfigOnly: false,
  Containers: {},
  Options: {},
  Labels: {},
})

// Figures that give the tool's own CPU and memory columns round values:
// 2 CPUs, 5 % busy, 24 MiB used of 1 GiB.
function stats(c, now) {
  const running = c.state === 'running'
  return {
    read: now,
    preread: now,
    name: `/${c.name}`,
    id: c.id,
    pids_stats: { current: running ? 3 : 0 },
    cpu_stats: {
      cpu_usage: { total_usage: running ? 1_100_000_000 : 0, usage_in_kernelmode: 0, usage_in_usermode: 0 },
      system_cpu_usage: 40_000_000_000,
      online_cpus: 2,
      throttling_data: { periods: 0, throttled_periods: 0, throttled_time: 0 },
    },
    precpu_stats: {
      cpu_usage: { total_usage: running ? 1_000_000_000 : 0, usage_in_kernelmode: 0, usage_in_usermode: 0 },
      system_cpu_usage: 36_000_000_000,
      online_cpus: 2,
      throttling_data: { periods: 0, throttled_periods: 0, throttled_time: 0 },
    },
    memory_stats: running ? { usage: 25_165_824, stats: { inactive_file: 0 }, limit: 1_073_741_824 } : {},
    networks: { eth0: { rx_bytes: 1296, rx_packets: 16, tx_bytes: 0, tx_packets: 0 } },
    blkio_stats: { io_service_bytes_recursive: null },
  }
}

function diskUsage(containers) {
  const volumes = VOLUMES.map((name) => ({
    ...volume(name),
    UsageData: { Size: name === 'pgdata' ? 48_000_000 : 1_000_000, RefCount: name === 'scratch' ? 0 : 1 },
  }))
  return {
    LayersSize: IMAGES.reduce((sum, image) => sum + image.size, 0),
    Images: IMAGES.map(listedImage),
    Containers: containers.map(listedContainer),
    Volumes: volumes,
    BuildCache: [],
  }
}

function info(containers) {
  const count = (state) => containers.filter((c) => c.state === state).length
  return {
    ID: 'FAKE:ENGINE:0000',
    Containers: containers.length,
    ContainersRunning: count('running'),
    ContainersPaused: count('paused'),
    ContainersStopped: containers.length - count('running') - count('paused'),
    Images: IMAGES.length,
    Driver: 'overlay2',
    DriverStatus: [['Backing Filesystem', 'extfs']],
    Plugins: { Volume: ['local'], Network: ['bridge', 'host', 'null'], Authorization: null, Log: ['json-file'] },
    MemoryLimit: true,
    SwapLimit: true,
    CpuCfsPeriod: true,
    CpuCfsQuota: true,
    IPv4Forwarding: true,
    LoggingDriver: 'json-file',
    CgroupDriver: 'systemd',
    CgroupVersion: '2',
    KernelVersion: '6.1.0-test',
    OperatingSystem: 'Debian GNU/Linux 12 (bookworm)',
    OSType: 'linux',
    Architecture: 'x86_64',
    NCPU: 2,
    MemTotal: 2_083_000_000,
    DockerRootDir: '/var/lib/docker',
    Name: 'fake-engine',
    ServerVersion: ENGINE_VERSION,
    Runtimes: { runc: { path: 'runc' } },
    DefaultRuntime: 'runc',
    Swarm: { LocalNodeState: 'inactive', ControlAvailable: false, Error: '', RemoteManagers: null },
    RegistryConfig: { InsecureRegistryCIDRs: ['127.0.0.0/8'], IndexConfigs: {}, Mirrors: [] },
    SecurityOptions: ['name=seccomp,profile=builtin', 'name=cgroupns'],
    Labels: [],
    Warnings: null,
  }
}

const versionInfo = () => ({
  Platform: { Name: 'Docker Engine - Community' },
  Components: [{ Name: 'Engine', Version: ENGINE_VERSION, Details: { ApiVersion: API_VERSION } }],
  Version: ENGINE_VERSION,
  ApiVersion: API_VERSION,
  MinAPIVersion: '1.12',
  GitCommit: '311b9ff',
  GoVersion: 'go1.20.10',
  Os: 'linux',
  Arch: 'amd64',
  KernelVersion: '6.1.0-test',
  BuildTime: '2023-10-26T09:08:02.000000000+00:00',
})

// The log stream of a container without a terminal: each chunk is an
// eight-byte header (stream, three zero bytes, big-endian length) and the text.
function multiplexed(lines) {
  return Buffer.concat(
    lines.map(([stream, text]) => {
      const body = Buffer.from(text)
      const head = Buffer.alloc(8)
      head[0] = stream
      head.writeUInt32BE(body.length, 4)
      return Buffer.concat([head, body])
    }),
  )
}

const ACTIONS = { start: 'running', stop: 'exited', restart: 'running', pause: 'paused', unpause: 'running' }

function respond(res, status, body, headers = {}) {
  const common = { 'Api-Version': API_VERSION, 'Docker-Experimental': 'false', Ostype: 'linux', Server: 'fake' }
  if (body === undefined) {
    res.writeHead(status, { ...common, ...headers })
    return res.end()
  }
  const text = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body))
  const type = Buffer.isBuffer(body) ? 'application/vnd.docker.raw-stream' : 'application/json'
  res.writeHead(status, { ...common, 'Content-Type': type, 'Content-Length': text.length, ...headers })
  res.end(text)
}

const notFound = (res, what) => respond(res, 404, { message: `No such ${what}` })

function route(engine, req, res) {
  const url = new URL(req.url, 'http://engine')
  const path = url.pathname.replace(/^\/v\d+\.\d+/, '')
  engine.requests.push(`${req.method} ${path}${url.search}`)
  const containers = engine.containers
  const findContainer = (ref) => containers.find((c) => c.id.startsWith(ref) || c.name === ref || `/${c.name}` === ref)

  if (path === '/_ping') return respond(res, 200, req.method === 'HEAD' ? undefined : 'OK')
  if (path === '/version') return respond(res, 200, versionInfo())
  if (path === '/info') return respond(res, 200, info(containers))
  if (path === '/containers/json') {
    const all = ['1', 'true'].includes(url.searchParams.get('all'))
    return respond(res, 200, containers.filter((c) => all || c.state === 'running').map(listedContainer))
  }
  if (path === '/images/json') return respond(res, 200, IMAGES.map(listedImage))
  if (path === '/volumes') return respond(res, 200, { Volumes: VOLUMES.map(volume), Warnings: null })
  if (path === '/networks') return respond(res, 200, NETWORKS.map(network))
  if (path === '/system/df') return respond(res, 200, diskUsage(containers))
  if (path === '/events') {
    // The statistics command watches for containers coming and going; the
    // stream stays open until the tool hangs up.
    res.writeHead(200, { 'Content-Type': 'application/json', 'Api-Version': API_VERSION })
    res.flushHeaders()
    return
  }

  if (path === '/containers/create' && req.method === 'POST') {
    const body = JSON.parse(req.body || '{}')
    const name = url.searchParams.get('name') || `created_${containers.length}`
    const id = hex((containers.length + 16).toString(16))
    engine.created.push({ name, ...body })
    engine.containers.push({
      id,
      name,
      image: body.Image,
      imageId: IMAGES[0].id,
      command: (body.Cmd ?? []).join(' ') || 'sh',
      state: 'created',
      ports: [],
      labels: body.Labels ?? {},
      mounts: [],
    })
    return respond(res, 201, { Id: id, Warnings: [] })
  }

  let match = /^\/volumes\/([^/]+)$/.exec(path)
  if (match) {
    const name = decodeURIComponent(match[1])
    return VOLUMES.includes(name) ? respond(res, 200, volume(name)) : notFound(res, `volume: ${name}`)
  }
  match = /^\/networks\/([^/]+)$/.exec(path)
  if (match) {
    const ref = decodeURIComponent(match[1])
    const found = NETWORKS.find((n) => n.id.startsWith(ref) || n.name === ref)
    return found ? respond(res, 200, network(found)) : notFound(res, `network: ${ref}`)
  }
  match = /^\/containers\/([^/]+)(?:\/(\w+))?$/.exec(path)
  if (match) {
    const ref = decodeURIComponent(match[1])
    const container = findContainer(ref)
    if (!container) return notFound(res, `container: ${ref}`)
    const action = match[2]
    if (!action && req.method === 'DELETE') {
      const forced = url.searchParams.get('force') === '1'
      if (!forced && ['running', 'paused'].includes(container.state)) {
        return respond(res, 409, {
          message: `cannot remove container "/${container.name}": container is ${container.state}: stop the container before removing or force remove`,
        })
      }
      engine.containers = containers.filter((c) => c !== container)
      return respond(res, 204)
    }
    if (action === 'wait') return respond(res, 200, { StatusCode: 0, Error: null })
    if (action === 'json') return respond(res, 200, inspectedContainer(container))
    if (action === 'stats') return respond(res, 200, stats(container, new Date().toISOString()))
    if (action === 'logs') {
      return respond(
        res,
        200,
        multiplexed([
          [1, '2024-05-01T10:00:01.000000000Z started\n'],
          [2, '2024-05-01T10:00:02.000000000Z warning: no config, using defaults\n'],
        ]),
      )
    }
    if (req.method === 'POST' && ACTIONS[action]) {
      container.state = ACTIONS[action]
      return respond(res, 204)
    }
  }
  return respond(res, 404, { message: `page not found: ${req.method} ${path}` })
}

// Starts the engine on a socket in a folder of its own. With `owner` (a uid)
// the socket belongs to that account, as the docker group's socket does for
// its members; otherwise only root may use it.
export async function startFakeEngine({ owner = null } = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'tolvanrik-fake-engine-'))
  chmodSync(folder, 0o755)
  const socket = join(folder, 'docker.sock')
  const engine = { containers: initialContainers(), requests: [], created: [], socket, host: `unix://${socket}` }
  const server = createServer((req, res) => {
    const chunks = []
    req.on('data', (chunk) => chunks.push(chunk))
    req.on('end', () => {
      req.body = Buffer.concat(chunks).toString()
      route(engine, req, res)
    })
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(socket, resolve)
  })
  chmodSync(socket, 0o660)
  if (owner !== null) chownSync(socket, owner, 0)
  engine.reset = () => {
    engine.containers = initialContainers()
    engine.requests = []
    engine.created = []
  }
  engine.stop = () =>
    new Promise((resolve) => {
      server.closeAllConnections?.()
      server.close(() => {
        rmSync(folder, { recursive: true, force: true })
        resolve()
      })
    })
  return engine
}
