// The Users page's state and verbs: the account probe and the sessions, the
// lists the tabs show, and every account, group and session change. Each
// change asks its questions inside page.change, so a second click while one
// is open starts nothing. The commands live in accounts.js and
// accountChanges.js; the component only lays this out.
import { computed, reactive, ref, shallowRef, watch } from 'vue'
import { KeyRound, Pencil } from 'lucide-vue-next'
import { usePage } from '../../composables/usePage.js'
import { confirmDialog, formDialog } from '../../stores/dialogs.js'
import { toast } from '../../stores/toasts.js'
import { randomPassword } from '../../utils.js'
import { isOwnSession, parseSessionsWithOwn, probeAccounts, SESSIONS_WITH_OWN_COMMAND } from './accounts.js'
import {
  createGroupCommand,
  deleteGroupCommand,
  deleteGroupRefusal,
  deleteUserCommand,
  endSessionCommand,
  groupRefusal,
  isLocked,
  lockAndDeleteEntries,
  lockCommand,
  missingTools,
  passwordRefusal,
  setPasswordCommand,
  shellAsUserCommand,
  unlockCommand,
  userProcessesCommand,
  visibleGroups,
  visibleUsers,
} from './accountChanges.js'
import { ownAdminWarning } from './userForm.js'

const OWN_SESSION_WARNING =
  "\n\nThis is the session of this application's own login: ending it cuts this connection, and every page of this server stops working until it connects again."

// A refusal before anything runs: a warning toast, and the change ends there.
const refuse = (text) => {
  toast.warn(text)
  return false
}

export function useUsersPage(session, { active = () => true } = {}) {
  const tab = ref('users')
  // Replaced whole by each probe and never changed in place: thousands of
  // accounts need no deep reactivity.
  const data = shallowRef(null)
  const noSudo = ref(false)
  const filter = ref('')
  const showSystem = ref(false)
  const form = ref(null) // { user } while the user form is open; user null creates
  const keysUser = ref(null)
  const membersOf = ref(null)
  const sessions = ref([])
  const ownPids = ref(new Set())
  const sessionsLoading = ref(false)

  async function probe() {
    const result = await probeAccounts(session)
    data.value = result.data
    noSudo.value = result.noSudo
  }

  // A failure to list the sessions is a toast: the accounts' banner is the
  // probe's alone.
  async function loadSessions() {
    sessionsLoading.value = true
    try {
      const listed = parseSessionsWithOwn(await session.run(SESSIONS_WITH_OWN_COMMAND))
      sessions.value = listed.sessions
      ownPids.value = listed.own
    } catch (failure) {
      toast.err(failure)
    } finally {
      sessionsLoading.value = false
    }
  }

  const page = usePage({
    session,
    active,
    load: async () => {
      await Promise.all([probe(), tab.value === 'sessions' ? loadSessions() : null])
    },
  })
  watch(tab, (current) => current === 'sessions' && loadSessions())

  const me = computed(() => session.profile?.username ?? '')
  // The list before when a key leaves it as it was (as most keys of a longer
  // filter do): the table is then not drawn again for nothing.
  const users = computed((before) => {
    const now = data.value ? visibleUsers(data.value.users, { filter: filter.value, showSystem: showSystem.value }) : []
    return before && before.length === now.length && before.every((row, i) => row === now[i]) ? before : now
  })
  const groups = computed(() =>
    data.value ? visibleGroups(data.value.groups, { filter: filter.value, showSystem: showSystem.value }) : [],
  )
  const missing = computed(() => (data.value ? missingTools(data.value) : []))
  const tabs = computed(() => [
    { id: 'users', label: 'Users', count: data.value ? data.value.users.filter((u) => !u.system).length : undefined },
    { id: 'groups', label: 'Groups' },
    { id: 'sessions', label: 'Sessions' },
  ])

  const openForm = (user = null) => data.value && (form.value = { user })
  function formSaved() {
    form.value = null
    page.refresh()
  }

  // ---- accounts

  const setPassword = (account) =>
    page.change(
      'password',
      async () => {
        const values = await formDialog(
          `Set password for ${account.name}`,
          [
            {
              key: 'password',
              label: 'New password',
              type: 'password',
              required: true,
              generate: () => randomPassword(20),
            },
            { key: 'force', label: 'Require a new password at next login', type: 'checkbox', value: false },
          ],
          {
            confirmText: 'Set password',
            message: isLocked(account) ? 'The account is locked; setting a password does not unlock it.' : undefined,
          },
        )
        if (!values) return false
        const refusal = passwordRefusal(values.password)
        if (refusal) return refuse(refusal)
        await session.withTempFiles([`${account.name}:${values.password}\n`], ([file]) =>
          session.sudo(setPasswordCommand(file, account.name, values.force)),
        )
      },
      { success: `Password set for ${account.name}` },
    )

  const lock = (account) =>
    page.change(
      'lock',
      async () => {
        const sure = await confirmDialog(
          `Lock ${account.name}?`,
          'Locks the password and expires the account, so neither password nor SSH-key logins work. Running processes and open sessions are not stopped.',
          { danger: true, confirmText: 'Lock account' },
        )
        if (!sure) return false
        await session.sudo(lockCommand(account.name))
      },
      { success: `${account.name} locked` },
    )

  const unlock = (account) =>
    page.change('unlock', () => session.sudo(unlockCommand(account)), { success: `${account.name} unlocked` })

  const remove = (account) =>
    page.change(
      'delete',
      async () => {
        const values = await formDialog(
          `Delete user ${account.name}?`,
          [
            {
              key: 'home',
              label: `Delete home directory (${account.home}) and mail spool`,
              type: 'checkbox',
              value: false,
            },
            { key: 'kill', label: "Stop the user's running processes first", type: 'checkbox', value: true },
          ],
          {
            danger: true,
            confirmText: 'Delete user',
            message: `UID ${account.uid}. Files outside the home directory stay, owned by the bare UID.`,
          },
        )
        if (!values) return false
        await session.sudo(deleteUserCommand(account.name, values))
      },
      { success: `Deleted ${account.name}` },
    )

  const openHome = (account) => session.navigate('files', { path: account.home, sudo: account.name !== me.value })
  function openShell(account) {
    let command
    try {
      command = String(shellAsUserCommand(account, session.isRoot))
    } catch (failure) {
      return toast.err(failure)
    }
    session.openTerminal(`Shell as ${account.name}`, command)
  }
  const showProcesses = (account) =>
    page.show(`Processes owned by ${account.name}`, () => session.run(userProcessesCommand(account.name)))
  const showOutput = (title, command, sudo) =>
    page.show(title, () => (sudo ? session.sudo(command) : session.run(command)))

  // The context menu of an account: never a lock or a delete of the
  // connected account nor of root, no lock for one nobody can log in to.
  function menuFor(account) {
    const [lockEntry, deleteEntry] = lockAndDeleteEntries(account, account.name === me.value)
    const lockItems = lockEntry
      ? [
          {
            label: lockEntry.label,
            disabled: lockEntry.disabled || page.busy,
            action: () => (lockEntry.id === 'unlock' ? unlock(account) : lock(account)),
          },
        ]
      : []
    return [
      { label: 'Edit…', icon: Pencil, action: () => openForm(account) },
      { label: 'Set password…', action: () => setPassword(account) },
      { label: 'SSH keys…', icon: KeyRound, action: () => (keysUser.value = account) },
      { divider: true },
      { label: 'Open home in Files', action: () => openHome(account) },
      { label: 'Open shell as user', action: () => openShell(account) },
      { label: 'Show processes', action: () => showProcesses(account) },
      { divider: true },
      ...lockItems,
      {
        label: deleteEntry.label,
        danger: true,
        disabled: deleteEntry.disabled || page.busy,
        action: () => remove(account),
      },
    ]
  }

  // ---- groups

  const primaryMembers = (group) => data.value.users.filter((u) => u.gid === group.gid).map((u) => u.name)
  // Whether a change of the admin group's members takes out the login itself.
  const losesOwnAdmin = (group, before, after) =>
    group.name === data.value.adminGroup && before.includes(me.value) && !after.includes(me.value)

  const createGroup = () =>
    page.change(
      'create-group',
      async () => {
        const values = await formDialog(
          'Create group',
          [
            { key: 'name', label: 'Group name', required: true, placeholder: 'developers' },
            { key: 'gid', label: 'GID (optional)', placeholder: 'auto' },
            { key: 'system', label: 'System group', type: 'checkbox', value: false },
          ],
          { confirmText: 'Create' },
        )
        if (!values) return false
        const refusal = groupRefusal(values.name, values.gid)
        if (refusal) return refuse(refusal)
        const name = values.name.trim()
        await session.sudo(createGroupCommand(name, { system: values.system, gid: values.gid }))
        return name
      },
      { success: (name) => `Created group ${name}` },
    )

  const deleteGroup = (group) =>
    page.change(
      `delete-group ${group.name}`,
      async () => {
        const refusal = deleteGroupRefusal(group, data.value.users)
        if (refusal) return refuse(refusal)
        const parts = group.members.length ? [`Members: ${group.members.join(', ')}`] : []
        if (losesOwnAdmin(group, group.members, [])) parts.push(ownAdminWarning(me.value, group.name))
        const sure = await confirmDialog(`Delete group ${group.name}?`, parts.join('\n\n'), {
          danger: true,
          confirmText: 'Delete group',
        })
        if (!sure) return false
        await session.sudo(deleteGroupCommand(group.name))
      },
      { success: `Deleted group ${group.name}` },
    )

  // The editor closes once its change has worked.
  async function saveMembers(command, members) {
    const group = membersOf.value
    const result = await page.change(
      'members',
      async () => {
        if (losesOwnAdmin(group, group.members, members)) {
          const sure = await confirmDialog(
            `Remove ${me.value} from ${group.name}?`,
            ownAdminWarning(me.value, group.name),
            {
              danger: true,
              confirmText: 'Save members',
            },
          )
          if (!sure) return false
        }
        await session.sudo(command)
      },
      { success: `Updated members of ${group.name}` },
    )
    if (result.ok && membersOf.value === group) membersOf.value = null
    return result
  }

  // ---- sessions

  const ownSession = (entry) => isOwnSession(entry, ownPids.value)

  // The list is read again after an ending that was tried, worked or not.
  async function endSession(entry) {
    let tried = false
    const result = await page.change(
      `end-session ${entry.tty} ${entry.pid}`,
      async () => {
        let message = `Logged in since ${entry.since}${entry.from ? ` from ${entry.from}` : ''}. All processes on this terminal are killed.`
        if (ownSession(entry)) message += OWN_SESSION_WARNING
        const sure = await confirmDialog(`End session ${entry.user} on ${entry.tty}?`, message, {
          danger: true,
          confirmText: 'End session',
        })
        if (!sure) return false
        tried = true
        await session.sudo(endSessionCommand(entry))
      },
      { success: 'Session ended', reload: false },
    )
    if (tried) await loadSessions()
    return result
  }

  return reactive({
    page,
    tab,
    tabs,
    data,
    noSudo,
    filter,
    showSystem,
    me,
    users,
    groups,
    missing,
    form,
    keysUser,
    membersOf,
    sessions,
    sessionsLoading,
    openForm,
    formSaved,
    setPassword,
    lock,
    unlock,
    remove,
    openHome,
    openShell,
    showProcesses,
    showOutput,
    menuFor,
    primaryMembers,
    createGroup,
    deleteGroup,
    saveMembers,
    ownSession,
    endSession,
  })
}
