// The Docker page's commands and the readers of their output. Arguments are
// built as shell text after "docker "; `dockerCommand` puts the tool in front.
import { batchedCommands, sh, unquoted } from '../../shell.js'
import { jsonLines, sections, section } from '../../parsing.js'
import { rpmRepositoryScript } from '../webserver/signedRepository.js'
import { installCommand, serviceCommand } from '../../session/commands.js'

export const CHECK_DOCKER_COMMAND = sh`if ! command -v docker >/dev/null 2>&1; then echo MISSING; elif docker info >/dev/null 2>&1; then echo OK; else echo NEED; fi`
export const SUDO_CHECK_COMMAND = sh`docker info >/dev/null 2>&1 && echo OK || echo STOPPED`

export const dockerCommand = (args) => sh`docker ${args}`

export const VERSION_ARGS = sh`version --format '{{.Server.Version}}'`
export const CONTAINERS_ARGS = sh`ps -a --no-trunc --format '{{json .}}'`
export const STATS_ARGS = sh`stats --no-stream --format '{{json .}}'`
// Images and networks by their full ids: docker reads a short id as a name
// first, so a row would act on another object named like it. Shown short.
export const IMAGES_ARGS = sh`images --no-trunc --format '{{json .}}'`
export const NETWORKS_ARGS = sh`network ls --no-trunc --format '{{json .}}'`
export const DISK_USAGE_ARGS = sh`system df --format '{{json .}}'`

// The volumes, one JSON object a line from one command whatever their count
// (a list of names handed on through xargs would be split into several
// commands, each printing an array of its own), then the names of those that
// any container mounts: xargs may split that list, as its output is lines.
export const VOLUMES_SCRIPT = sh`docker volume ls --format '{{json .}}' || exit; echo '==USED'; docker ps -a -q | xargs -r docker inspect --format '{{range .Mounts}}{{if .Name}}{{.Name}}{{"\\n"}}{{end}}{{end}}'`

export const parseContainers = jsonLines
export const parseStats = jsonLines
export const parseImages = jsonLines
export const parseNetworks = jsonLines
export const parseDiskUsage = jsonLines

export function parseVolumes(output) {
  const at = output.indexOf('==USED')
  const used = section(sections(at === -1 ? '' : output.slice(at), { marker: /^==(USED)$/ }), 'USED')
  return { volumes: jsonLines(at === -1 ? output : output.slice(0, at)), used: new Set(used) }
}

// Each container gets the first statistics record of the same name, or whose
// (short) id begins its id.
export function attachStats(containers, stats) {
  return containers.map((container) => {
    const found = stats.find((s) => s.Name === container.Names || (s.ID && container.ID.startsWith(s.ID)))
    return found ? { ...container, stats: found } : container
  })
}

const PUBLISHED = /:(\d+(?:-\d+)?)->(\S+)/

export function formatPorts(ports) {
  const items = []
  for (const raw of String(ports ?? '').split(',')) {
    const item = raw.trim()
    const match = PUBLISHED.exec(item)
    const shown = match ? `${match[1]} → ${match[2]}` : item
    if (shown && !items.includes(shown)) items.push(shown)
  }
  return items.length ? items.join(', ') : '—'
}

export function composeProject(labels) {
  const match = /com\.docker\.compose\.project=([^,]*)/.exec(String(labels ?? ''))
  return match ? match[1] : ''
}

export const shortId = (id) =>
  String(id ?? '')
    .replace(/^sha256:/, '')
    .slice(0, 12)

const STATE_BADGES = { running: 'success', paused: 'warn', restarting: 'warn', exited: 'danger', dead: 'danger' }
export const stateBadge = (state) => STATE_BADGES[state] ?? ''

export const cpuText = (container) => container.stats?.CPUPerc ?? '—'
export const memoryText = (container) => (container.stats ? container.stats.MemUsage.split('/')[0].trim() : '—')

// Containers that `docker rm` takes without force: paused and restarting
// ones are still up and would make the whole removal fail.
const STOPPED_STATES = ['created', 'exited', 'dead']
export const stoppedContainers = (containers) => containers.filter((c) => STOPPED_STATES.includes(c.State))

export const runningSummary = (containers) =>
  `${containers.filter((c) => c.State === 'running').length} of ${containers.length} running`

const FILTER_FIELDS = {
  containers: ['Names', 'Image', 'ID'],
  images: ['Repository', 'Tag', 'ID'],
  volumes: ['Name', 'Driver'],
  networks: ['Name', 'Driver'],
}

export function filterList(kind, rows, filter) {
  const needle = filter.trim().toLowerCase()
  if (!needle) return rows
  return rows.filter((row) =>
    FILTER_FIELDS[kind].some((key) =>
      String(row[key] ?? '')
        .toLowerCase()
        .includes(needle),
    ),
  )
}

// Which actions a container offers, by its state.
export function containerActions(state) {
  if (state === 'running') return ['restart', 'pause', 'stop']
  if (state === 'paused') return ['unpause']
  return ['start']
}

const CONTAINER_ACTIONS = ['restart', 'pause', 'stop', 'unpause', 'start']
export const containerActionArgs = (action, id) => sh`${unquoted.keyword(action, CONTAINER_ACTIONS)} ${id}`
export const removeContainerArgs = (id) => sh`rm -f ${id}`
// One command a batch, so that many ids never make one over-long line.
export const removeStoppedCommands = (containers) =>
  batchedCommands(
    sh`docker rm`,
    stoppedContainers(containers).map((c) => c.ID),
  )

// --tail counts the 16 KiB pieces a long line is stored in as lines, so a
// flooding container's last 1000 can be megabytes: the end is kept, up to a
// cap in bytes; one byte more than the cap tells that it cut. The script
// ends with docker's own exit status, not tail's.
export const LOGS_BYTE_LIMIT = 512 * 1024
export const logsCommand = (id) =>
  sh`{ s=$({ { docker logs --tail 1000 --timestamps ${id} 2>&1; echo $? >&4; } | tail -c ${unquoted.int(LOGS_BYTE_LIMIT + 1)} >&3; } 4>&1); } 3>&1; exit "$s"`

// The text as shown: cut to the cap at a line's start, saying so.
export function cappedLogs(output) {
  const bytes = new TextEncoder().encode(output)
  if (bytes.length <= LOGS_BYTE_LIMIT) return output
  const kept = new TextDecoder().decode(bytes.subarray(bytes.length - LOGS_BYTE_LIMIT))
  const start = kept.indexOf('\n') + 1
  return `[Earlier output cut: showing the last ${LOGS_BYTE_LIMIT / 1024} KiB of the last 1000 lines]\n${kept.slice(start)}`
}

const INSPECT_KINDS = ['container', 'image', 'volume', 'network']
export const inspectArgs = (kind, ref) => sh`${unquoted.keyword(kind, INSPECT_KINDS)} inspect ${ref}`

// Terminal commands: the terminal asks for the sudo password itself.
const terminalPrefix = (sudo) => (sudo ? sh`sudo ` : sh``)
export const shellTerminalCommand = (id, sudo) =>
  String(
    sh`${terminalPrefix(sudo)}docker exec -it ${id} sh -c ${'if command -v bash >/dev/null; then exec bash; else exec sh; fi'}`,
  )
export const followLogsTerminalCommand = (id, sudo) =>
  String(sh`${terminalPrefix(sudo)}docker logs -f --tail 200 ${id}`)

// An untagged image by its full id ("sha256:…"), which docker never reads as a name.
export const imageRef = (image) =>
  image.Repository === '<none>' || image.Tag === '<none>' ? image.ID : `${image.Repository}:${image.Tag}`
export const removeImageArgs = (image) => sh`rmi ${imageRef(image)}`
export const pullCommand = (image) => sh`docker pull ${image}`

export const createVolumeArgs = (name) => sh`volume create ${name}`
export const removeVolumeArgs = (name) => sh`volume rm ${name}`

export const BUILT_IN_NETWORKS = ['bridge', 'host', 'none']
export const NETWORK_DRIVERS = ['bridge', 'overlay', 'macvlan', 'ipvlan']
export function createNetworkArgs({ name, driver, subnet, gateway }) {
  const parts = [sh`network create --driver ${unquoted.keyword(driver, NETWORK_DRIVERS)}`]
  if (subnet?.trim()) parts.push(sh`--subnet ${subnet.trim()}`)
  if (gateway?.trim()) parts.push(sh`--gateway ${gateway.trim()}`)
  parts.push(sh`${name.trim()}`)
  return sh.join(parts, ' ')
}
export const removeNetworkArgs = (id) => sh`network rm ${id}`

export const addToGroupCommand = (user) => sh`usermod -aG docker ${user}`

// Volumes are never pruned by docker itself: before API 1.42 (Debian's
// docker.io 20.10) `volume prune` and `system prune --volumes` delete every
// unused volume, named ones with their data too. The options marked
// `volumes` list the unused anonymous volumes, ask with their names, and
// remove exactly those; a named volume goes only by its own Remove.
export const PRUNE_OPTIONS = [
  ['Stopped containers', sh`container prune -f`, 'Remove all stopped containers'],
  ['Dangling images', sh`image prune -f`, 'Remove untagged images'],
  ['All unused images', sh`image prune -a -f`, 'Remove images not used by any container'],
  ['Unused volumes', null, 'Remove anonymous volumes not used by any container', true],
  ['Unused networks', sh`network prune -f`, 'Remove networks not used by any container'],
  ['Build cache', sh`builder prune -f`, 'Remove dangling build cache'],
  ['System (safe)', sh`system prune -f`, 'Stopped containers, unused networks, dangling images and build cache'],
  [
    'System (everything)',
    sh`system prune -a -f`,
    'Everything unused, including all unused images and anonymous volumes',
    true,
  ],
].map(([label, args, description, volumes = false], index, all) => ({
  label,
  args,
  description,
  volumes,
  danger: index === all.length - 1,
}))

// The command a prune card shows.
export const pruneCommandText = (option) =>
  [
    option.args && `docker ${option.args}`,
    option.volumes && 'docker volume rm (the unused anonymous volumes, listed first)',
  ]
    .filter(Boolean)
    .join('; ')

export const UNUSED_VOLUMES_ARGS = sh`volume ls --filter dangling=true --format '{{json .}}'`

// Engines since 23.0 label the volumes they make for a container; older ones
// only name them by 64 hex digits.
export const isAnonymousVolume = (volume) =>
  /(^|,)com\.docker\.volume\.anonymous=/.test(volume.Labels ?? '') || /^[0-9a-f]{64}$/.test(volume.Name)

// { anonymous, named }: the names of the unused volumes, split.
export function unusedVolumes(output) {
  const volumes = jsonLines(output)
  return {
    anonymous: volumes.filter(isAnonymousVolume).map((v) => v.Name),
    named: volumes.filter((v) => !isAnonymousVolume(v)).map((v) => v.Name),
  }
}

const keptVolumesText = (named) =>
  named.length
    ? `Kept, as they have names: ${named.join(', ')}. Remove a named volume with its own Remove on the Volumes tab.`
    : ''

// When no anonymous volume is unused, a volumes-only prune has nothing to do.
export const noVolumesToPruneText = (volumes) =>
  ['No anonymous volume is unused.', keptVolumesText(volumes.named)].filter(Boolean).join(' ')

// The prune's question: what goes, by name, and which unused volumes stay.
export function pruneMessage(option, volumes) {
  const parts = [`${option.description}. This cannot be undone.`]
  if (option.volumes) {
    parts.push(
      volumes.anonymous.length
        ? `Anonymous volumes removed (${volumes.anonymous.length}):\n${volumes.anonymous.join('\n')}`
        : 'No anonymous volume is unused.',
      keptVolumesText(volumes.named),
    )
  }
  return parts.filter(Boolean).join('\n\n')
}

// The prune as one script, or null when there is nothing to run.
export function pruneScript(option, anonymous = []) {
  const steps = []
  if (option.args) steps.push(dockerCommand(option.args))
  if (option.volumes) steps.push(...batchedCommands(sh`docker volume rm`, anonymous))
  return steps.length ? sh.join(steps, ' && ') : null
}

// Words of a text typed as shell arguments: blanks separate words, single
// and double quotes and backslashes group them as in the shell. Each word is
// then quoted again, so the text gives docker its arguments and nothing more:
// no second command, no expansion.
export function shellWords(text) {
  const words = []
  let word = null
  let quote = null
  const source = String(text ?? '')
  for (let i = 0; i < source.length; i++) {
    const ch = source[i]
    if (quote === "'") {
      if (ch === "'") quote = null
      else word += ch
    } else if (quote === '"') {
      if (ch === '"') quote = null
      else if (ch === '\\' && i + 1 < source.length && '"\\$`'.includes(source[i + 1])) word += source[++i]
      else word += ch
    } else if (/\s/.test(ch)) {
      if (word !== null) words.push(word)
      word = null
    } else {
      word ??= ''
      if (ch === "'" || ch === '"') quote = ch
      else if (ch === '\\' && i + 1 < source.length) word += source[++i]
      else word += ch
    }
  }
  if (quote) throw new Error(`Unclosed ${quote === '"' ? 'double' : 'single'} quote in "${source}"`)
  if (word !== null) words.push(word)
  return words
}

const nonEmpty = (text) =>
  String(text ?? '')
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean)

export const RESTART_POLICIES = ['no', 'always', 'unless-stopped', 'on-failure']

// The environment of a new container, in docker's env-file form: it travels
// in a private file, so that values (passwords, tokens) never stand on a
// command line where any account on the server could read them. Each line
// goes as typed: docker itself drops only the blanks before the name.
export const envFileText = (env) => {
  const entries = String(env ?? '')
    .split('\n')
    .filter((line) => line.trim())
  return entries.length ? entries.join('\n') + '\n' : ''
}

// Lines docker would read otherwise than they look, one message each: a "#"
// line is skipped as a comment, and a bare name takes the value the docker
// tool itself has on the server (under sudo, root's HOME or PATH).
export function environmentProblems(env) {
  const problems = []
  String(env ?? '')
    .split('\n')
    .forEach((raw, index) => {
      const line = raw.trimStart()
      if (!line) return
      const at = `Environment line ${index + 1}`
      const name = line.split('=')[0]
      if (line.startsWith('#')) problems.push(`${at} starts with "#": docker would skip it as a comment.`)
      else if (!line.includes('=')) {
        problems.push(
          `${at} ("${line}") has no "=": docker would fill in its own value on the server. Write ${line}=value.`,
        )
      } else if (!name || /\s/.test(name)) problems.push(`${at}: "${name}" is not a variable name.`)
    })
  return problems
}

// `envFile` is the path of the file holding envFileText(form.env), when any.
export function runContainerArgs(form, envFile = null) {
  const parts = [sh`run -d`]
  if (form.name?.trim()) parts.push(sh`--name ${form.name.trim()}`)
  for (const port of String(form.ports ?? '')
    .split(/[\s,]+/)
    .filter(Boolean))
    parts.push(sh`-p ${port}`)
  for (const volume of nonEmpty(form.volumes)) parts.push(sh`-v ${volume}`)
  if (envFile) parts.push(sh`--env-file ${envFile}`)
  const restart = form.restart || 'no'
  if (restart !== 'no') parts.push(sh`--restart ${unquoted.keyword(restart, RESTART_POLICIES)}`)
  if (form.network?.trim()) parts.push(sh`--network ${form.network.trim()}`)
  const extra = shellWords(form.extra)
  if (extra.length) parts.push(sh`${extra}`)
  parts.push(sh`${form.image.trim()}`)
  const command = shellWords(form.cmd)
  if (command.length) parts.push(sh`${command}`)
  return sh.join(parts, ' ')
}

const DOCKER_CE_PACKAGES = [
  'docker-ce',
  'docker-ce-cli',
  'containerd.io',
  'docker-buildx-plugin',
  'docker-compose-plugin',
]

// The key Docker signs its RPM repositories with, as its installation guides
// for CentOS, RHEL and Fedora print it.
export const DOCKER_RPM_KEY_FINGERPRINT = '060A61C51B558A7F742B77AAC52FEB6B621E9F35'

function dockerRpmRepository(osId) {
  const dist = unquoted.keyword(['fedora', 'rhel'].includes(osId) ? osId : 'centos', ['fedora', 'rhel', 'centos'])
  return rpmRepositoryScript({
    keyUrl: `https://download.docker.com/linux/${dist}/gpg`,
    fingerprint: DOCKER_RPM_KEY_FINGERPRINT,
    keyFile: '/etc/pki/rpm-gpg/docker-ce.asc',
    repoFile: '/etc/yum.repos.d/docker-ce.repo',
    repo: {
      id: 'docker-ce-stable',
      name: 'Docker CE Stable - $basearch',
      baseurl: `https://download.docker.com/linux/${dist}/$releasever/$basearch/stable`,
    },
  })
}

// Docker Engine from the distribution's own signed archive where it carries
// the engine, else from Docker's signed RPM repository; then the service is
// enabled (a failure there is tolerated) and started.
export function engineInstallScript(session) {
  const pkg = session.pkg
  let install
  if (pkg === 'apt') install = session.installCmd(['docker.io'])
  else if (pkg === 'dnf' || pkg === 'yum') {
    install = sh.join([dockerRpmRepository(session.sys?.osId), session.installCmd(DOCKER_CE_PACKAGES)], '\n')
  } else install = session.installCmd(['docker'])
  return sh.join(
    [
      sh`(${install}) || exit 1`,
      sh`${session.serviceCmd('docker', 'enable')} || true`,
      session.serviceCmd('docker', 'start'),
    ],
    '\n',
  )
}

export const scriptSamples = () => [
  ...['apt', 'dnf', 'yum', 'zypper', 'apk', 'pacman', null].map((pkg) =>
    engineInstallScript({
      pkg,
      sys: { osId: 'rocky' },
      installCmd: (packages) => installCommand(pkg, packages),
      serviceCmd: (name, action) => serviceCommand(pkg !== 'apk', name, action),
    }),
  ),
  dockerCommand(
    runContainerArgs(
      {
        image: 'a',
        name: 'b',
        ports: '1:1',
        volumes: 'v:/v',
        env: 'A=1',
        restart: 'always',
        network: 'n',
        extra: '--rm',
        cmd: 'sh -c "x"',
      },
      '/tmp/env',
    ),
  ),
  ...removeStoppedCommands([
    { ID: 'a', State: 'exited' },
    { ID: 'b', State: 'created' },
  ]),
  logsCommand('abc'),
  shellTerminalCommand('abc', true),
  followLogsTerminalCommand('abc', false),
  ...PRUNE_OPTIONS.map((option) => pruneScript(option, ['a'.repeat(64), 'b'.repeat(64)])),
  dockerCommand(createNetworkArgs({ name: 'n', driver: 'macvlan', subnet: '10.0.0.0/8', gateway: '10.0.0.1' })),
  addToGroupCommand('alice'),
]
