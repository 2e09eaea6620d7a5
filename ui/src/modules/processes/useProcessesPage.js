// The Processes page's state and verbs: the three listings, the filters and
// the sort, the signals and the service verbs. What runs and how its output
// is read live in the modules beside it; the component only lays this out.
import { computed, markRaw, reactive, ref, watch } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { usePolling } from '../../composables/usePolling.js'
import { SKIPPED } from '../../composables/useAction.js'
import { confirmDialog, formDialog } from '../../stores/dialogs.js'
import { verbWord } from '../../session/serviceVerbs.js'
import {
  PROCESS_LIST_COMMAND,
  nextProcessSort,
  parseProcessList,
  processSummary,
  visibleProcesses,
} from './processList.js'
import { SIGNALS, commandPreview, detailsScript, runFor, signalCommand } from './processActions.js'
import {
  SERVICE_LIST_COMMAND,
  cutsSsh,
  failedCount,
  followLogsCommand,
  parseServices,
  serviceActionCommand,
  serviceLogsCommand,
  serviceStatusCommand,
  unitFileCommand,
  visibleServices,
} from './services.js'
import { PORTS_COMMAND, parsePorts, visiblePorts } from './ports.js'

export const REFRESH_MS = 3000
export const SIGNAL_REFRESH_MS = 400

// `active` is a function answering whether the page is shown.
export function useProcessesPage(session, { active = () => true } = {}) {
  const tab = ref('processes')
  const filter = ref('')
  const processes = reactive({ list: { load: '', processes: [] }, hideKernel: true, autoRefresh: true })
  const sort = ref({ key: 'cpu', dir: -1 })
  const selected = ref(null)
  const services = reactive({ list: [], state: 'all' })
  const ports = ref([])

  const noSystemd = computed(() => session.sys != null && session.sys.systemd === false)

  const loaders = {
    // The list is replaced whole at each refresh and never changed in place:
    // no deep reactivity over thousands of records.
    processes: async () => (processes.list = markRaw(parseProcessList(await session.run(PROCESS_LIST_COMMAND)))),
    services: async () => {
      if (noSystemd.value) return
      services.list = parseServices(await session.run(SERVICE_LIST_COMMAND))
    },
    ports: async () => (ports.value = parsePorts(await session.sudo(PORTS_COMMAND))),
  }
  const page = usePage({ session, active, load: () => loaders[tab.value]() })

  // Shown again, the open tab is read at once (the first show reads it already).
  watch(active, (shown) => shown && page.loaded && page.refresh())
  usePolling(
    () => page.refresh(),
    REFRESH_MS,
    () => active() && tab.value === 'processes' && processes.autoRefresh && !page.viewer && !page.loading,
  )
  // Going from a port to its process keeps the filter: it holds that pid.
  watch(tab, (now, before) => {
    if (!(before === 'ports' && now === 'processes')) filter.value = ''
    page.refresh()
  })

  const failed = computed(() => failedCount(services.list))
  const tabs = computed(() => [
    { id: 'processes', label: 'Processes' },
    { id: 'services', label: 'Services', count: failed.value > 0 ? `${failed.value} failed` : null },
    { id: 'ports', label: 'Listening ports' },
  ])
  const processRows = computed(() =>
    visibleProcesses(processes.list.processes, {
      hideKernel: processes.hideKernel,
      filter: filter.value,
      sort: sort.value,
    }),
  )
  const serviceRows = computed(() => visibleServices(services.list, { state: services.state, filter: filter.value }))
  const portRows = computed(() => visiblePorts(ports.value, filter.value))
  const summary = computed(() => (tab.value === 'processes' ? processSummary(processes.list) : ''))

  const changeSort = ({ key }) => (sort.value = nextProcessSort(sort.value, key, processes.list.processes))

  // A signal that was sent, or failed, is followed by a fresh list a moment
  // later; one the user declined or that did not start is not.
  async function signal(task, process, choose) {
    const result = await page.change(
      task,
      async () => {
        const chosen = await choose()
        if (!chosen) return false
        await runFor(session, process, signalCommand(chosen, process))
        return chosen
      },
      { success: (chosen) => `Sent SIG${chosen} to ${process.pid}`, reload: false },
    )
    if (result !== SKIPPED && !result.declined)
      setTimeout(() => active() && tab.value === 'processes' && page.refresh(), SIGNAL_REFRESH_MS)
    return result
  }

  const terminate = (process, name) => {
    const kill = name === 'KILL'
    return signal(`${name} ${process.pid}`, process, async () => {
      const sure = await confirmDialog(
        kill ? 'Force kill process?' : 'Terminate process?',
        `PID ${process.pid}: ${commandPreview(process)}`,
        { danger: true, confirmText: kill ? 'Kill' : 'Terminate' },
      )
      return sure && name
    })
  }

  const chooseSignal = (process) =>
    signal(`signal ${process.pid}`, process, async () => {
      const values = await formDialog(
        `Send signal to ${process.pid}`,
        [{ key: 'signal', label: 'Signal', type: 'select', value: 'TERM', options: SIGNALS }],
        { message: commandPreview(process), confirmText: 'Send' },
      )
      return values?.signal ?? false
    })

  const details = (process) =>
    page.show(`Process ${process.pid} (${process.name})`, () => runFor(session, process, detailsScript(process.pid)))

  // The list is read again after the verb, whether it worked or not.
  async function serviceAction(service, verb) {
    const result = await page.change(
      `${service.unit} ${verb}`,
      async () => {
        if (cutsSsh(verb, service.unit)) {
          const sure = await confirmDialog(
            `${verbWord(verb)} ${service.unit}?`,
            'This is the SSH server. You may lose access to this machine.',
            { danger: true, confirmText: verbWord(verb) },
          )
          if (!sure) return false
        }
        await session.sudo(serviceActionCommand(verb, service.unit))
      },
      { success: `${service.unit}: ${verb} done`, reload: false },
    )
    if (result !== SKIPPED && !result.declined && tab.value === 'services') await page.refresh()
    return result
  }

  const serviceStatus = (service) =>
    page.show(
      `Status of ${service.unit}`,
      async () => (await session.exec(serviceStatusCommand(service.unit), { sudo: true })).stdout,
    )
  const serviceLogs = (service) =>
    page.show(`Logs for ${service.unit}`, () => session.sudo(serviceLogsCommand(service.unit)), { bottom: true })
  const unitFile = (service) =>
    page.show(`Unit file for ${service.unit}`, () => session.run(unitFileCommand(service.unit)))
  const followLogs = (service) =>
    session.openTerminal(`journal ${service.unit}`, String(followLogsCommand(service.unit, session.isRoot)))

  function showPid(pid) {
    tab.value = 'processes'
    filter.value = pid
  }

  return reactive({
    page,
    tab,
    tabs,
    filter,
    processes,
    sort,
    selected,
    services,
    noSystemd,
    processRows,
    serviceRows,
    portRows,
    summary,
    changeSort,
    terminate,
    chooseSignal,
    details,
    serviceAction,
    serviceStatus,
    serviceLogs,
    unitFile,
    followLogs,
    showPid,
  })
}
