// The Cron page's state and verbs over usePage: the probe and the crontab of
// the chosen account, the minute clock of the next runs, and the changes. Each
// change installs a new crontab only if the server still has the one shown.
import { computed, onScopeDispose, reactive, ref, watch } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { confirmDialog, formDialog } from '../../stores/dialogs.js'
import { toast } from '../../stores/toasts.js'
import {
  SESSION_ENVIRONMENT_COMMAND,
  SPOOL_LIST_COMMAND,
  SYSTEM_FILES_COMMAND,
  cronPackage,
  cronService,
  crontabUsers,
  installCrontab,
  installDaemonCommand,
  jobEnvironment,
  listingOf,
  logCommand,
  parseProbe,
  parseSessionEnvironment,
  probeCommand,
  readCrontab,
  removeCrontab,
  runNowCommand,
  runNowTitle,
  startCommand,
  systemFileGroups,
  viewCommand,
} from './cronCommands.js'
import {
  carriageReturnLines,
  daemonCommand,
  parseCrontab,
  serializeCrontab,
  splitCommand,
  validateCrontab,
  withFinalLineFeed,
  withoutCarriageReturns,
} from './crontab.js'
import {
  EMPTY_CRONTAB_TEXT,
  NEW_JOB,
  VARIABLE_NAME,
  savedJob,
  savedVariable,
  toggledJob,
  withoutEntry,
} from './cronPage.js'
import { validateSchedule } from './schedule.js'

export function useCronPage(props) {
  const session = props.session
  const loginUser = computed(() => session.profile.username)
  const tab = ref('user')
  const state = reactive({
    users: [],
    selectedUser: session.profile.username,
    entries: [],
    // The listing shown, against which a change is checked, and the
    // crontab's bytes (they differ where crontab -l escapes a character).
    loadedText: '',
    content: '',
    escapesCr: false,
    notInstalled: false,
    service: null,
    offset: 0,
    zone: 0,
    timeZone: '',
    systemFiles: [],
  })
  const editor = ref(null)
  const rawText = ref(null)
  const now = ref(new Date())

  const own = computed(() => state.selectedUser === loginUser.value)
  const indexed = (kind) =>
    state.entries.map((entry, index) => ({ ...entry, index })).filter((entry) => entry.kind === kind)
  const jobs = computed(() => indexed('job'))
  const variables = computed(() => indexed('env'))
  const carriageReturns = computed(() => carriageReturnLines(state.content))
  const rawProblem = computed(() => (rawText.value === null ? '' : validateCrontab(withFinalLineFeed(rawText.value))))
  const serviceDown = computed(
    () => state.service && !state.notInstalled && !['active', 'unknown'].includes(state.service.active),
  )
  const installPlan = computed(() => {
    if (!session.pkg) return null
    const { name } = cronPackage(session)
    return {
      name: 'cron',
      message: `The "${name}" package will be installed and its service started.`,
      command: installDaemonCommand(session),
    }
  })

  // Next runs follow the clock while the page is shown: "now" moves on at each
  // minute's turn, when a next run may have passed.
  let tick = null
  function stopClock() {
    clearTimeout(tick)
    tick = null
  }
  function startClock() {
    stopClock()
    now.value = new Date()
    tick = setTimeout(startClock, 60_000 - (Date.now() % 60_000) + 20)
  }
  watch(
    () => props.active,
    (active) => (active ? startClock() : stopClock()),
    { immediate: true },
  )
  onScopeDispose(stopClock)

  async function probe() {
    const service = cronService(session)
    const found = parseProbe(await session.run(probeCommand(session.serviceStatusSnippet(service))), service)
    Object.assign(state, {
      notInstalled: !found.installed,
      offset: found.offset,
      zone: found.zone,
      timeZone: found.timeZone,
      service: found.service,
    })
    // Without the spool the list holds the accounts that can log in.
    const spool = await session.sudo(SPOOL_LIST_COMMAND).catch(() => '')
    state.users = crontabUsers(found.users, spool, loginUser.value)
    now.value = new Date()
    if (found.installed) await readSelected()
  }

  function showCrontab(listing, content, escapesCr) {
    Object.assign(state, { entries: parseCrontab(content), loadedText: listing, content, escapesCr })
  }

  async function readSelected() {
    try {
      const read = await readCrontab(session, state.selectedUser, own.value)
      showCrontab(read.text, read.content ?? read.text, Boolean(read.escapesCr))
    } catch (failure) {
      showCrontab('', '', false)
      throw failure
    }
  }

  async function listSystemFiles() {
    state.systemFiles = systemFileGroups(await session.run(SYSTEM_FILES_COMMAND))
  }

  const page = usePage({
    session,
    active: () => props.active,
    load: () => (tab.value === 'system' ? listSystemFiles() : probe()),
  })
  watch(
    () => state.selectedUser,
    () => page.loaded && !state.notInstalled && page.refresh(readSelected),
  )
  watch(tab, (value) => value === 'system' && !state.systemFiles.length && page.refresh(listSystemFiles))

  // Installs `content`; the page shows it only once the server took it.
  async function install(content) {
    await installCrontab(session, state.selectedUser, own.value, content, state.loadedText)
    showCrontab(listingOf(withFinalLineFeed(content), state.escapesCr), withFinalLineFeed(content), state.escapesCr)
  }

  // A change of the entries: `ask` answers the new entries and the toast, or
  // nothing when the user declined.
  const edit = (name, ask) =>
    page.change(
      name,
      async () => {
        const next = await ask()
        if (!next) return false
        await install(serializeCrontab(next.entries))
        return next
      },
      { reload: false, success: (next) => next.message },
    )

  const openEditor = (job) =>
    (editor.value = job
      ? { index: job.index, label: job.label, schedule: job.schedule, command: job.command, enabled: job.enabled }
      : { ...NEW_JOB })

  async function saveJob(job) {
    const done = await edit('save-job', () => {
      if (validateSchedule(job.schedule)) return null
      if (!job.command.trim()) {
        toast.warn('Enter a command')
        return null
      }
      return { entries: savedJob(state.entries, job), message: job.index < 0 ? 'Job added' : 'Job updated' }
    })
    if (done.ok) editor.value = null
  }

  const toggle = (job) =>
    edit('toggle', () => ({
      entries: toggledJob(state.entries, job.index),
      message: job.enabled ? 'Job disabled' : 'Job enabled',
    }))

  const remove = (job) =>
    edit(`delete:${job.index}`, async () => {
      const sure = await confirmDialog('Delete cron job?', `${job.schedule} ${job.command}`, {
        danger: true,
        confirmText: 'Delete',
      })
      return sure && { entries: withoutEntry(state.entries, job.index), message: 'Job deleted' }
    })

  const editVariable = (variable) =>
    edit('variable', async () => {
      const values = await formDialog(
        variable ? `Edit ${variable.name}` : 'Add environment variable',
        [
          { key: 'name', label: 'Name', value: variable?.name ?? '', placeholder: 'MAILTO', required: true },
          {
            key: 'value',
            label: 'Value',
            value: variable?.value ?? '',
            placeholder: '""',
            hint: 'Common: MAILTO, PATH, SHELL, CRON_TZ',
          },
        ],
        { confirmText: 'Save' },
      )
      if (!values) return null
      const name = String(values.name).trim()
      if (!VARIABLE_NAME.test(name)) {
        toast.warn('Invalid variable name')
        return null
      }
      return {
        entries: savedVariable(state.entries, variable ? variable.index : -1, name, String(values.value ?? '')),
        message: 'Variable saved',
      }
    })

  const removeVariable = (variable) =>
    edit(`remove-variable:${variable.index}`, async () => {
      const sure = await confirmDialog(`Remove ${variable.name}?`, '', { danger: true, confirmText: 'Remove' })
      return sure && { entries: withoutEntry(state.entries, variable.index), message: 'Variable removed' }
    })

  // A text field reads a carriage return before a line feed as a plain line
  // end: the raw editor says so (carriageReturns) and saves such lines without.
  const openRaw = () => (rawText.value = state.entries.length ? serializeCrontab(state.entries) : EMPTY_CRONTAB_TEXT)

  async function saveRaw() {
    const text = rawText.value
    const done = await page.change('save-raw', () => install(text), { reload: false, success: 'Crontab saved' })
    if (done.ok) rawText.value = null
  }

  const stripCarriageReturns = () =>
    page.change(
      'strip-cr',
      async () => {
        const lines = carriageReturns.value.length
        const sure = await confirmDialog(
          'Remove the carriage returns?',
          `${lines === 1 ? '1 line ends' : `${lines} lines end`} in a carriage return (a file written on Windows). ` +
            'The daemon passes it to the shell as the last character of a command. ' +
            'Every such line is written again without it; nothing else changes.',
          { confirmText: 'Remove' },
        )
        if (!sure) return false
        await install(withoutCarriageReturns(state.content))
      },
      { reload: false, success: 'Carriage returns removed' },
    )

  const removeAll = () =>
    page.change(
      'remove-all',
      async () => {
        const sure = await confirmDialog(
          `Remove ${state.selectedUser}'s crontab?`,
          'All cron jobs of this user will be deleted.',
          { danger: true, confirmText: 'Remove crontab' },
        )
        if (!sure) return false
        await removeCrontab(session, state.selectedUser, own.value, state.loadedText)
        showCrontab('', '', false)
      },
      { reload: false, success: 'Crontab removed' },
    )

  // The job runs as the daemon runs it: the PAM session's variables, the
  // crontab's above it, its standard input after "%", its carriage return.
  const runNow = (job) =>
    page.job(
      `run:${job.index}`,
      async () => {
        const { run, input } = splitCommand(daemonCommand(job))
        const pam = parseSessionEnvironment(await session.run(SESSION_ENVIRONMENT_COMMAND).catch(() => ''))
        const notes = [
          input !== null && 'Its standard input is the text after "%".',
          pam.unapplied && `Run now does not apply ${pam.unapplied}.`,
        ].filter(Boolean)
        const sure = await confirmDialog(
          'Run job now?',
          [`Runs as ${state.selectedUser}:\n${run}`, ...notes].join('\n\n'),
          { confirmText: 'Run' },
        )
        if (!sure) return false
        const environment = jobEnvironment(state.entries, job.index, state.selectedUser)
        return {
          title: runNowTitle(job, run),
          command: runNowCommand(state.selectedUser, own.value, run, environment, {
            session: pam.environment,
            input,
          }),
          sudo: !own.value,
          success: 'Job finished',
          failure: (record) => `Job exited with code ${record.code}`,
        }
      },
      { reload: false },
    )

  const startDaemon = () =>
    page.change('start', () => session.sudo(startCommand(session, state.service.service)), {
      success: 'Cron service started',
    })

  const viewFile = (path) =>
    page.show(path, () => session.sudo(viewCommand(path)).catch(() => session.run(viewCommand(path))))
  const showLog = () => page.show('Cron log', () => session.sudo(logCommand(state.service.service)), { bottom: true })
  const openInFiles = (dir) => session.navigate('files', { path: dir, sudo: true })

  return {
    page,
    tab,
    state,
    now,
    loginUser,
    jobs,
    variables,
    carriageReturns,
    serviceDown,
    installPlan,
    editor,
    rawText,
    rawProblem,
    openEditor,
    saveJob,
    toggle,
    remove,
    editVariable,
    removeVariable,
    openRaw,
    saveRaw,
    stripCarriageReturns,
    removeAll,
    runNow,
    startDaemon,
    viewFile,
    showLog,
    openInFiles,
  }
}
