// The Docker page's state and verbs over usePage. The page's load checks the
// engine until it is ready, then reads the tab shown; the commands live in
// dockerCommands.js, the talks with the server in dockerEngine.js.
import { computed, reactive, ref, watch } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { usePolling } from '../../composables/usePolling.js'
import { confirmDialog, formDialog, promptDialog } from '../../stores/dialogs.js'
import { toast } from '../../stores/toasts.js'
import {
  NETWORK_DRIVERS,
  RESTART_POLICIES,
  addToGroupCommand,
  attachStats,
  containerActionArgs,
  createNetworkArgs,
  createVolumeArgs,
  engineInstallScript,
  environmentProblems,
  filterList,
  followLogsTerminalCommand,
  imageRef,
  inspectArgs,
  pruneCommandText,
  pullCommand,
  removeContainerArgs,
  removeImageArgs,
  removeNetworkArgs,
  removeStoppedCommands,
  removeVolumeArgs,
  shellTerminalCommand,
  stoppedContainers,
} from './dockerCommands.js'
import {
  checkDocker,
  loadContainers,
  loadList,
  loadLogs,
  loadVolumes,
  prunePlan,
  runContainer,
  runDocker,
} from './dockerEngine.js'

const REFRESH_MS = 10000

const INSTALL_MESSAGE =
  'Docker Engine will be installed as root from the package repository, and the docker service will be enabled and started.'

const runFields = (values) =>
  [
    { key: 'image', label: 'Image', required: true, placeholder: 'nginx:latest' },
    { key: 'name', label: 'Name', placeholder: 'optional' },
    { key: 'ports', label: 'Ports', placeholder: '8080:80, 443:443', hint: 'host:container, comma separated' },
    {
      key: 'volumes',
      label: 'Volumes',
      type: 'textarea',
      placeholder: '/srv/data:/data\nmyvolume:/var/lib/app',
      hint: 'One per line',
    },
    { key: 'env', label: 'Environment', type: 'textarea', placeholder: 'KEY=value', hint: 'One per line' },
    {
      key: 'restart',
      label: 'Restart policy',
      type: 'select',
      options: RESTART_POLICIES.map((p) => ({ value: p, label: p })),
    },
    { key: 'network', label: 'Network', placeholder: 'optional' },
    { key: 'extra', label: 'Extra arguments', placeholder: '--memory 512m', hint: 'Passed to docker run as-is' },
    { key: 'cmd', label: 'Command', placeholder: 'optional' },
  ].map((field) => ({ ...field, value: values[field.key] }))

const NETWORK_FIELDS = [
  { key: 'name', label: 'Name', required: true },
  {
    key: 'driver',
    label: 'Driver',
    type: 'select',
    value: 'bridge',
    options: NETWORK_DRIVERS.map((d) => ({ value: d, label: d })),
  },
  { key: 'subnet', label: 'Subnet', placeholder: '172.30.0.0/16 (optional)' },
  { key: 'gateway', label: 'Gateway', placeholder: 'optional' },
]

const sure = (title, message, confirmText) => confirmDialog(title, message, { danger: true, confirmText })

export function useDockerPage(session, props) {
  const tab = ref('containers')
  const filter = ref('')
  const engine = reactive({ status: 'checking', error: '', useSudo: false, version: '' })
  const lists = reactive({ containers: [], images: [], volumes: [], networks: [], system: [], usedVolumes: new Set() })

  const docker = (args) => runDocker(session, engine.useSudo, args)
  // Statistics that come after a newer listing belong to an older one.
  let containerLoads = 0

  async function loadTab(which) {
    if (which === 'containers') {
      const load = ++containerLoads
      lists.containers = await loadContainers(session, engine.useSudo, (stats) => {
        if (load === containerLoads) lists.containers = attachStats(lists.containers, stats)
      })
    } else if (which === 'volumes') {
      const { volumes, used } = await loadVolumes(session, engine.useSudo)
      lists.volumes = volumes
      lists.usedVolumes = used
    } else lists[which] = await loadList(session, engine.useSudo, which)
  }

  // The engine is checked until it is ready (a failed check is the page's
  // error); a ready one has its tab read.
  async function load() {
    if (engine.status === 'ready') return loadTab(tab.value)
    Object.assign(engine, { status: 'checking', error: '' })
    Object.assign(engine, await checkDocker(session))
    if (engine.status === 'error') throw new Error(engine.error)
    if (engine.status === 'ready') await loadTab(tab.value)
  }
  const check = () => {
    engine.status = 'checking'
    return page.refresh()
  }

  const page = usePage({ session, active: () => props.active, load })

  watch(tab, () => {
    filter.value = ''
    page.refresh()
  })
  // Shown again, the page reads its tab at once.
  watch(
    () => props.active,
    (active) => active && page.loaded && page.refresh(),
  )
  usePolling(
    () => page.refresh(),
    REFRESH_MS,
    () => props.active && engine.status === 'ready' && tab.value === 'containers' && !page.viewer && !page.loading,
  )

  const terminalSudo = computed(() => engine.useSudo && !session.isRoot)
  const user = computed(() => session.profile.username)
  const shown = computed(() =>
    tab.value === 'system' ? lists.system : filterList(tab.value, lists[tab.value], filter.value),
  )
  const stoppedCount = computed(() => stoppedContainers(lists.containers).length)

  // Every action reads the tab again when it ran, whatever its outcome: a
  // failed one may have done part of its work.
  const act = (name, work, success) =>
    page.change(
      name,
      async () => {
        let value
        try {
          value = await work()
          return value
        } finally {
          if (value !== false) await page.refresh()
        }
      },
      { success, reload: false },
    )

  const containerAction = (c, action) =>
    act(`${action}:${c.ID}`, () => docker(containerActionArgs(action, c.ID)), `${c.Names}: ${action} done`)

  const removeContainer = (c) =>
    act(
      `remove:${c.ID}`,
      async () => {
        const running = c.State === 'running' ? ' (it will be stopped first)' : ''
        if (!(await sure('Remove container?', `Remove "${c.Names}"${running}?`, 'Remove'))) return false
        await docker(removeContainerArgs(c.ID))
      },
      `Removed ${c.Names}`,
    )

  const removeStopped = () =>
    act(
      'remove-stopped',
      async () => {
        const message = `${stoppedCount.value} stopped container(s) will be removed.`
        if (!(await sure('Remove stopped containers?', message, 'Remove'))) return false
        for (const command of removeStoppedCommands(lists.containers)) {
          await session.run(command, { sudo: engine.useSudo })
        }
      },
      'Removed stopped containers',
    )

  const showLogs = (c) =>
    page.show(`Logs for ${c.Names}`, () => loadLogs(session, engine.useSudo, c.ID), { bottom: true })
  const inspect = (kind, ref, name) => page.show(`Inspect ${name}`, () => docker(inspectArgs(kind, ref)))
  const openShell = (c) => session.openTerminal(c.Names, shellTerminalCommand(c.ID, terminalSudo.value))
  const followLogs = (c) => session.openTerminal(`logs ${c.Names}`, followLogsTerminalCommand(c.ID, terminalSudo.value))

  // An environment docker would read otherwise than it looks is asked again,
  // with what was typed and why.
  const runDialog = (image = '') =>
    act('run', async () => {
      let values = { image, restart: 'unless-stopped' }
      let message
      for (;;) {
        values = await formDialog('Run container', runFields(values), { confirmText: 'Run', message })
        if (!values) return false
        const problems = environmentProblems(values.env)
        if (!problems.length) break
        message = problems.join('\n')
      }
      const record = await runContainer(session, engine.useSudo, values)
      if (record.status === 'success') {
        toast.ok('Container started')
        tab.value = 'containers'
      }
    })

  const pull = () =>
    page.job('pull', async () => {
      const image = (
        await promptDialog('Pull image', 'Image', '', { placeholder: 'redis:7-alpine', confirmText: 'Pull' })
      )?.trim()
      return (
        image && {
          title: `docker pull ${image}`,
          command: pullCommand(image),
          sudo: engine.useSudo,
          success: `Pulled ${image}`,
        }
      )
    })

  const removeImage = (image) =>
    act(
      `remove:${image.ID}`,
      async () => {
        if (!(await sure('Remove image?', `Remove ${imageRef(image)}?`, 'Remove'))) return false
        await docker(removeImageArgs(image))
      },
      `Removed ${imageRef(image)}`,
    )

  // The verbs that create answer the name, for the toast.
  const createVolume = () =>
    act(
      'create-volume',
      async () => {
        const name = (await promptDialog('Create volume', 'Volume name', '', { confirmText: 'Create' }))?.trim()
        if (!name) return false
        await docker(createVolumeArgs(name))
        return name
      },
      (name) => `Created ${name}`,
    )

  const removeVolume = (volume) =>
    act(
      `remove:${volume.Name}`,
      async () => {
        const message = `Remove volume "${volume.Name}"? All data in it will be lost.`
        if (!(await sure('Remove volume?', message, 'Remove'))) return false
        await docker(removeVolumeArgs(volume.Name))
      },
      `Removed ${volume.Name}`,
    )

  const browseVolume = (volume) => session.navigate('files', { path: volume.Mountpoint, sudo: true })

  const createNetwork = () =>
    act(
      'create-network',
      async () => {
        const values = await formDialog('Create network', NETWORK_FIELDS, { confirmText: 'Create' })
        if (!values) return false
        await docker(createNetworkArgs(values))
        return values.name.trim()
      },
      (name) => `Created ${name}`,
    )

  const removeNetwork = (network) =>
    act(
      `remove:${network.ID}`,
      async () => {
        if (!(await sure('Remove network?', `Remove network "${network.Name}"?`, 'Remove'))) return false
        await docker(removeNetworkArgs(network.ID))
      },
      `Removed ${network.Name}`,
    )

  // What a prune takes is listed before it is asked: the unused anonymous
  // volumes by name, and the named ones it keeps.
  const prune = (option) =>
    page.job(`prune:${option.label}`, async () => {
      const plan = await prunePlan(session, engine.useSudo, option)
      if (!plan.script) {
        toast.info(plan.message)
        return false
      }
      if (!(await sure(`Prune: ${option.label}?`, plan.message, 'Prune'))) return false
      return { title: pruneCommandText(option), command: plan.script, sudo: engine.useSudo, success: 'Prune complete' }
    })

  // The engine's life cycle: Docker is checked again after each.
  const installPlan = computed(() => ({
    name: 'Docker',
    command: engineInstallScript(session),
    message: INSTALL_MESSAGE,
    success: 'Docker installed',
  }))

  const startDocker = () =>
    page.change(
      'start-docker',
      async () => {
        try {
          await session.sudo(session.serviceCmd('docker', 'start'))
        } finally {
          await check()
        }
      },
      { success: 'Docker started', reload: false },
    )

  const useWithoutSudo = () =>
    page.change(
      'group',
      async () => {
        const message = `Adds "${user.value}" to the "docker" group so Docker can be used without sudo. Note: membership of the docker group is equivalent to root access. Takes effect after reconnecting.`
        if (!(await confirmDialog('Add user to docker group?', message, { confirmText: 'Add' }))) return false
        await session.sudo(addToGroupCommand(user.value))
      },
      { success: `Added ${user.value} to docker group. Reconnect to apply.`, reload: false },
    )

  return {
    page,
    tab,
    filter,
    engine,
    lists,
    shown,
    stoppedCount,
    terminalSudo,
    installPlan,
    check,
    startDocker,
    useWithoutSudo,
    pull,
    runDialog,
    removeStopped,
    containerAction,
    removeContainer,
    showLogs,
    followLogs,
    openShell,
    inspect,
    removeImage,
    createVolume,
    removeVolume,
    browseVolume,
    createNetwork,
    removeNetwork,
    prune,
  }
}
