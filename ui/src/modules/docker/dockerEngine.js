// The Docker page's talks with the server: the engine check, loading a tab's
// list, and starting a container. Plain functions of the session, so that
// they run the same in the page and against a real docker tool in the tests.
import { errorText } from '../../utils.js'
import {
  CHECK_DOCKER_COMMAND,
  CONTAINERS_ARGS,
  DISK_USAGE_ARGS,
  IMAGES_ARGS,
  NETWORKS_ARGS,
  STATS_ARGS,
  SUDO_CHECK_COMMAND,
  VERSION_ARGS,
  VOLUMES_SCRIPT,
  UNUSED_VOLUMES_ARGS,
  cappedLogs,
  dockerCommand,
  envFileText,
  environmentProblems,
  logsCommand,
  noVolumesToPruneText,
  pruneMessage,
  pruneScript,
  parseContainers,
  parseDiskUsage,
  parseImages,
  parseNetworks,
  parseStats,
  parseVolumes,
  runContainerArgs,
  unusedVolumes,
} from './dockerCommands.js'

export const runDocker = (session, useSudo, args) => session.run(dockerCommand(args), { sudo: useSudo })

// { status: missing | stopped | ready | error, useSudo, version, error }
export async function checkDocker(session) {
  try {
    const found = (await session.run(CHECK_DOCKER_COMMAND)).trim()
    if (found === 'MISSING') return { status: 'missing', useSudo: false, version: '', error: '' }
    let useSudo = false
    if (found !== 'OK') {
      if ((await session.sudo(SUDO_CHECK_COMMAND)).trim() !== 'OK') {
        return { status: 'stopped', useSudo: false, version: '', error: '' }
      }
      useSudo = true
    }
    let version = ''
    try {
      version = (await runDocker(session, useSudo, VERSION_ARGS)).trim()
    } catch {
      // The engine answered docker info; a version is only shown.
    }
    return { status: 'ready', useSudo, version, error: '' }
  } catch (failure) {
    return { status: 'error', useSudo: false, version: '', error: errorText(failure) }
  }
}

// The statistics come later, if at all: `onStats` gets them when they do.
export async function loadContainers(session, useSudo, onStats = () => {}) {
  const containers = parseContainers(await runDocker(session, useSudo, CONTAINERS_ARGS))
  if (containers.some((c) => c.State === 'running')) {
    runDocker(session, useSudo, STATS_ARGS).then(
      (output) => onStats(parseStats(output)),
      () => {},
    )
  }
  return containers
}

export async function loadVolumes(session, useSudo) {
  return parseVolumes(await session.run(VOLUMES_SCRIPT, { sudo: useSudo }))
}

// { anonymous, named }: the names of the volumes no container uses.
export const loadUnusedVolumes = (session, useSudo) =>
  runDocker(session, useSudo, UNUSED_VOLUMES_ARGS).then(unusedVolumes)

// What a prune would take, shown before it runs: { script, message }. With
// nothing to do there is no script, and the message says why.
export async function prunePlan(session, useSudo, option) {
  const volumes = option.volumes ? await loadUnusedVolumes(session, useSudo) : { anonymous: [], named: [] }
  const script = pruneScript(option, volumes.anonymous)
  return { script, message: script ? pruneMessage(option, volumes) : noVolumesToPruneText(volumes) }
}

export const loadLogs = (session, useSudo, id) => session.run(logsCommand(id), { sudo: useSudo }).then(cappedLogs)

const LOADERS = {
  images: (session, useSudo) => runDocker(session, useSudo, IMAGES_ARGS).then(parseImages),
  networks: (session, useSudo) => runDocker(session, useSudo, NETWORKS_ARGS).then(parseNetworks),
  system: (session, useSudo) => runDocker(session, useSudo, DISK_USAGE_ARGS).then(parseDiskUsage),
}
export const loadList = (session, useSudo, tab) => LOADERS[tab](session, useSudo)

// Runs the container as a task; its environment goes in a private env file
// that lives only while the task runs. Answers the task record. Lines docker
// would read otherwise than they look are refused before anything runs.
export async function runContainer(session, useSudo, form) {
  const problems = environmentProblems(form.env)
  if (problems.length) throw new Error(problems.join('\n'))
  const env = envFileText(form.env)
  const title = `docker run ${form.image.trim()}`
  return session.withTempFiles(env ? [env] : [], ([envFile]) =>
    session.job(title, dockerCommand(runContainerArgs(form, envFile ?? null)), { sudo: useSudo }),
  )
}
