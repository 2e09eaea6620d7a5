// The database page's state and verbs: which engines the server has and in
// which state, the lists of the selected one, and what the user can do with
// them. What runs on the server is built by the engine adapters and
// engines.js; this file asks and decides, Database.vue lays it out.
import { computed, reactive, ref, watch } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { useService } from '../../composables/useService.js'
import { confirmDialog, formDialog, promptDialog } from '../../stores/dialogs.js'
import { toast } from '../../stores/toasts.js'
import { errorText, randomPassword } from '../../utils.js'
import {
  DETECT_COMMAND,
  ENGINES,
  MYSQL_CANDIDATE_COMMAND,
  NO_MYSQL_CANDIDATE,
  applyServiceStatus,
  configFolder,
  folderOf,
  hasInstallCandidate,
  installPlan,
  logsCommand,
  parseDetection,
  serviceStatusCommand,
  uninstallCommand,
  uninstallMessage,
} from './engines.js'
import {
  adapterFor,
  backupFolderCommand,
  backupTarget,
  dropUserPlan,
  listErrorText,
  quickSetup,
  quickSetupSummary,
} from './databasePage.js'
import { pgConfigCommand } from './postgres.js'
import { ALL_DATABASES } from './mongo.js'
import { visibleName } from './names.js'

const VIEWER = { width: '640px' }
const dotClass = (s) => (s?.active === 'active' ? 'success' : s?.active === 'failed' ? 'danger' : '')

const passwordField = (key, label, length) => ({
  key,
  label,
  type: 'password',
  required: true,
  value: '',
  generate: () => randomPassword(length),
})

export function useDatabasePage(session, { active = () => true } = {}) {
  const engine = ref('mysql')
  const states = ref({})
  const dbs = ref([])
  const users = ref([])
  const showSystem = ref(false)
  const credentials = reactive({ mysql: null, mongo: null })

  const state = computed(() => states.value[engine.value] ?? null)
  const label = computed(
    () => (engine.value === 'mysql' && state.value?.flavor) || ENGINES.find((e) => e.id === engine.value).name,
  )
  const running = computed(() => Boolean(state.value?.installed && state.value.active === 'active'))
  const adapter = computed(() =>
    adapterFor(session, engine.value, { credentials, mariadb: state.value?.flavor === 'MariaDB' }),
  )
  const login = computed(() => (engine.value === 'postgres' ? null : credentials[engine.value]))
  const shownDbs = computed(() => dbs.value.filter((d) => showSystem.value || !d.system))
  const shownUsers = computed(() => users.value.filter((u) => showSystem.value || !u.system))
  // An installed engine's tab carries the dot of its service state.
  const engineTabs = computed(() =>
    ENGINES.map((e) => ({
      id: e.id,
      label: e.label,
      dot: states.value[e.id]?.installed ? dotClass(states.value[e.id]) : null,
    })),
  )

  async function detect() {
    const found = parseDetection(await session.run(DETECT_COMMAND), { debian: session.isDebian })
    const status = serviceStatusCommand(session, found)
    // Without systemd the init scripts' status asks the server itself, which
    // only root may (MariaDB's reads the maintenance login): a plain user
    // would see a running server as stopped.
    if (status) applyServiceStatus(found, await session.run(status, { sudo: !session.sys?.systemd }))
    states.value = found
    // The lists are a read of their own, after this one: their failure (an
    // admin login wanted) leaves the engine's card, and its Admin login, shown.
    page.refresh(loadLists)
  }

  async function loadLists() {
    dbs.value = []
    users.value = []
    if (!running.value) return
    const shown = engine.value
    try {
      const [dbRows, userRows] = await Promise.all([adapter.value.listDbs(), adapter.value.listUsers()])
      if (shown !== engine.value) return
      dbs.value = dbRows
      users.value = userRows
    } catch (failure) {
      if (shown === engine.value) throw new Error(listErrorText(shown, errorText(failure)))
    }
  }

  const page = usePage({ session, active, load: detect })
  watch(engine, () => page.refresh(loadLists))

  const service = useService(page, {
    session,
    name: () => state.value.service,
    label: () => label.value,
    logs: () => logsCommand(session, state.value.service),
  })

  // An operation on databases or users, its dialog included: `work` answers
  // the success toast, or false when the user declined; then the lists again.
  const operate = (name, work) =>
    page.change(
      name,
      async () => {
        const done = await work()
        if (done !== false) await page.refresh(loadLists)
        return done
      },
      { success: (text) => text, reload: false },
    )

  const createDb = () =>
    operate('create-db', async () => {
      const fields = [{ key: 'name', label: 'Database name', required: true }]
      if (engine.value === 'postgres') {
        const owners = users.value.map((u) => ({ value: u.name, label: u.name }))
        fields.push({
          key: 'owner',
          label: 'Owner',
          type: 'select',
          value: '',
          options: [{ value: '', label: '(postgres)' }, ...owners],
        })
      }
      const values = await formDialog('Create database', fields, { confirmText: 'Create' })
      if (!values) return false
      const name = values.name.trim()
      await adapter.value.createDb(name, values.owner || undefined)
      return `Created database ${name}`
    })

  // The name to type is the one shown: a line feed in it cannot be typed.
  const dropDb = (db) =>
    operate(`drop-db:${db.name}`, async () => {
      const shown = visibleName(db.name)
      const typed = await promptDialog('Drop database', `Type "${shown}" to confirm`, '', {
        message: `This permanently deletes the database "${shown}" and all of its data.`,
        confirmText: 'Drop database',
      })
      if (typed === null) return false
      if (typed !== shown) {
        toast.warn('Name did not match. Nothing was dropped.')
        return false
      }
      await adapter.value.dropDb(db.name)
      return `Dropped ${shown}`
    })

  const createUser = () =>
    operate('create-user', async () => {
      const a = adapter.value
      const fields = [{ key: 'name', label: 'User name', required: true }, passwordField('password', 'Password', 20)]
      if (a.scopeLabel) {
        const hint = a.id === 'mysql' ? 'localhost, % (any host), or an IP / pattern' : undefined
        fields.push({ key: 'scope', label: a.scopeLabel, value: a.defaultScope, hint })
      }
      const values = await formDialog('Create user', fields, { confirmText: 'Create' })
      if (!values) return false
      const name = values.name.trim()
      await a.createUser(name, values.password, (values.scope ?? '').trim() || a.defaultScope)
      return `Created user ${name}`
    })

  // The account the page is logged in as is refused, by the server's own
  // answer (an admin login may be admin@% as well as @localhost); the
  // question names what the user defines and what dropping an engine's own
  // account does.
  const dropUser = (user) =>
    operate(`drop-user:${user.key}`, async () => {
      const a = adapter.value
      const [own, defined] = await Promise.all([a.ownAccounts(), a.definedObjects(user)])
      const plan = dropUserPlan(engine.value, user, { own, defined, login: login.value })
      if (plan.refuse) {
        toast.warn(plan.refuse)
        return false
      }
      const sure = await confirmDialog('Drop user?', plan.message, { danger: true, confirmText: 'Drop user' })
      if (!sure) return false
      await a.dropUser(user)
      return `Dropped ${visibleName(user.name)}`
    })

  const changePassword = (user) =>
    operate(`password:${user.key}`, async () => {
      const values = await formDialog(
        `Change password for ${visibleName(user.name)}`,
        [passwordField('password', 'New password', 20)],
        { confirmText: 'Change' },
      )
      if (!values) return false
      await adapter.value.setPassword(user, values.password)
      return `Password changed for ${visibleName(user.name)}`
    })

  // For Revoke on MongoDB, the grant of all databases (root) is one more choice.
  function databaseOptions({ revoking = false } = {}) {
    const options = dbs.value.filter((d) => !d.system).map((d) => ({ value: d.name, label: visibleName(d.name) }))
    if (engine.value === 'mysql') options.unshift({ value: '*', label: '* (all databases)' })
    if (engine.value === 'mongo' && revoking) options.unshift({ value: ALL_DATABASES, label: 'root (all databases)' })
    return options
  }
  const databaseLabel = (name, options) => options.find((o) => o.value === name)?.label ?? visibleName(name)
  const databaseField = (options) => ({
    key: 'db',
    label: 'Database',
    type: 'select',
    options,
    value: options[0].value,
  })

  const grant = (user) =>
    operate(`grant:${user.key}`, async () => {
      const options = databaseOptions()
      if (!options.length) {
        toast.warn('Create a database first')
        return false
      }
      const levels = adapter.value.grantLevels
      const values = await formDialog(
        `Grant access to ${visibleName(user.name)}`,
        [
          databaseField(options),
          { key: 'level', label: 'Privileges', type: 'select', options: levels, value: levels[0].value },
        ],
        { confirmText: 'Grant' },
      )
      if (!values) return false
      const level = levels.find((l) => l.value === values.level)?.label ?? values.level
      await adapter.value.grant(user, values.db, values.level)
      return `Granted ${level} on ${databaseLabel(values.db, options)} to ${visibleName(user.name)}`
    })

  const revoke = (user) =>
    operate(`revoke:${user.key}`, async () => {
      const options = databaseOptions({ revoking: true })
      if (!options.length) return false
      const values = await formDialog(`Revoke access from ${visibleName(user.name)}`, [databaseField(options)], {
        confirmText: 'Revoke',
        danger: true,
      })
      if (!values) return false
      await adapter.value.revoke(user, values.db)
      return `Revoked access on ${databaseLabel(values.db, options)} from ${visibleName(user.name)}`
    })

  function showGrants(user) {
    const a = adapter.value
    const scope = user.scope ? `@${visibleName(user.scope)}` : ''
    page.show(`Privileges for ${visibleName(user.name)}${scope}`, () => a.showGrants(user), VIEWER)
  }

  const quickSetupDialog = () =>
    operate('quick-setup', async () => {
      const kind = engine.value
      const fields = [
        { key: 'database', label: 'Database name', required: true, placeholder: 'myapp' },
        { key: 'user', label: 'User name', required: true, placeholder: 'myapp' },
        { ...passwordField('password', 'Password', 24), value: randomPassword(24) },
      ]
      if (kind === 'mysql') {
        fields.push({
          key: 'host',
          label: 'Host',
          value: 'localhost',
          hint: 'Use % to allow connections from any host',
        })
      }
      const values = await formDialog('Quick setup: database + user', fields, {
        message: 'Creates a database and a user with full access to it.',
        confirmText: 'Create',
      })
      if (!values) return false
      const setup = {
        database: values.database.trim(),
        user: values.user.trim(),
        password: values.password,
        host: (values.host ?? '').trim() || 'localhost',
        profileHost: session.profile.host,
      }
      await quickSetup(adapter.value, kind, setup)
      const text = quickSetupSummary(kind, setup)
      page.show('Database created', async () => text, VIEWER)
      return `Created ${setup.database} and ${setup.user}`
    })

  // The dump is a job of the task log, which reports a failure itself; a
  // finished one offers its folder.
  async function backup(db) {
    const { folder, file } = backupTarget(session.info?.home, engine.value, db.name)
    const done = await page.change(
      `backup:${db.name}`,
      async () => {
        await session.run(backupFolderCommand(folder))
        return (await adapter.value.backup(db.name, file)).status === 'success'
      },
      { reload: false },
    )
    if (!done.ok || !done.value) return
    const show = await confirmDialog('Backup complete', `Saved to ${file}`, { confirmText: 'Show in Files' })
    if (show) session.navigate('files', { path: folder })
  }

  async function adminLogin() {
    const previous = credentials[engine.value]?.user
    const values = await formDialog(
      `${label.value} admin login`,
      [
        {
          key: 'user',
          label: 'User',
          required: true,
          value: previous ?? (engine.value === 'mysql' ? 'root' : 'admin'),
        },
        { key: 'password', label: 'Password', type: 'password', required: true, value: '' },
      ],
      { message: 'Used for this session only and not saved to disk.', confirmText: 'Use credentials' },
    )
    if (!values) return
    credentials[engine.value] = { user: values.user, password: values.password }
    await page.refresh(loadLists)
  }

  function forgetLogin() {
    credentials[engine.value] = null
    return page.refresh(loadLists)
  }

  // kind: "mysql", "mariadb", "postgres" or "mongo"; null where this server
  // has no way to install it.
  function installFor(kind) {
    if (!session.pkg || (kind === 'mongo' && !['apt', 'dnf', 'yum'].includes(session.pkg))) return null
    const plan = installPlan(session, kind)
    const extra = kind === 'mongo' ? " MongoDB's official repository will be added." : ''
    // Debian 12 has no mysql-server: apt would fail only after its update.
    const check =
      kind === 'mysql' && session.pkg === 'apt'
        ? async () => {
            const policy = await session.run(MYSQL_CANDIDATE_COMMAND).catch(() => '')
            return hasInstallCandidate(policy) ? '' : NO_MYSQL_CANDIDATE
          }
        : null
    return {
      task: `install:${kind}`,
      name: plan.title,
      command: plan.command,
      check,
      message: `${plan.title} will be installed and started.${extra}`,
    }
  }
  const installs = computed(() =>
    Object.fromEntries(['mysql', 'mariadb', 'postgres', 'mongo'].map((k) => [k, installFor(k)])),
  )

  const uninstall = () =>
    page.job('uninstall', async () => {
      const name = label.value
      const sure = await confirmDialog(`Uninstall ${name}?`, uninstallMessage(session, engine.value, name), {
        danger: true,
        confirmText: 'Uninstall',
      })
      return (
        sure && {
          title: `Uninstall ${name}`,
          command: uninstallCommand(session, engine.value, state.value),
          success: `${name} removed`,
        }
      )
    })

  async function openConfig() {
    let path = configFolder(engine.value, session.isDebian)
    if (engine.value === 'postgres') {
      try {
        const answer = await session.withTempFiles(['SHOW config_file;\n'], ([file]) =>
          session.sudo(pgConfigCommand(file)),
        )
        if (answer.trim()) path = folderOf(answer.trim())
      } catch {
        // The usual place for this system, then.
      }
    }
    session.navigate('files', { path, sudo: true })
  }

  const openConsole = () => session.openTerminal(`${label.value} console`, adapter.value.consoleCmd())

  return reactive({
    page,
    service,
    engine,
    engineTabs,
    state,
    label,
    running,
    login,
    showSystem,
    shownDbs,
    shownUsers,
    installs,
    dotClass,
    createDb,
    dropDb,
    createUser,
    dropUser,
    changePassword,
    grant,
    revoke,
    showGrants,
    quickSetup: quickSetupDialog,
    backup,
    adminLogin,
    forgetLogin,
    uninstall,
    openConfig,
    openConsole,
  })
}
