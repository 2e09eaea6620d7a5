// The user form's state and its save: the fields, the live checks and the
// group chips, and the one save that asks about the connected account, reads
// the account again, and runs the create or edit script. The rules and
// scripts live in userForm.js; the password and the key reach the server
// only in private temporary files. A failed save is the form's banner.
import { computed, reactive, ref, watch } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { confirmDialog } from '../../stores/dialogs.js'
import { toast } from '../../stores/toasts.js'
import { errorText, randomPassword } from '../../utils.js'
import { dayToDate, probeAccounts, todayDay } from './accounts.js'
import {
  accountChanged,
  createScript,
  dropsOwnAdmin,
  editScript,
  formRefusal,
  groupChips,
  homeForName,
  initialForm,
  nameCheck,
  ownAccountEffects,
  ownAccountQuestion,
  tempContents,
} from './userForm.js'

// `emit` is the component's: `saved` with the name, `changed` when the
// server's accounts changed though the save stopped part way.
export function useUserForm(session, data, user, emit) {
  const editing = Boolean(user)
  const form = reactive(initialForm(data, user))
  const showPassword = ref(false)
  const groupFilter = ref('')
  const error = ref('')
  const homeTyped = ref(editing)
  const today = dayToDate(todayDay())
  const me = session.profile?.username ?? ''
  // The form's own runner, so that its button waits and spins with its save.
  const page = usePage({ session })

  const check = computed(() => nameCheck(form.name, data, user))
  const chips = computed(() => groupChips(data, form, groupFilter.value))
  const losesAdmin = computed(() => dropsOwnAdmin(form, user, data, me))
  const shells = computed(() => {
    const list = [...data.shells]
    if (form.shell && !list.includes(form.shell)) list.push(form.shell)
    return list
  })
  const admin = computed({
    get: () => form.groups.includes(data.adminGroup),
    set: (on) => toggleGroup(data.adminGroup, on),
  })

  watch(
    () => form.name,
    (name) => {
      if (!editing && !homeTyped.value) form.home = homeForName(name)
    },
  )

  function toggleGroup(name, on = !form.groups.includes(name)) {
    form.groups = on ? [...form.groups.filter((g) => g !== name), name] : form.groups.filter((g) => g !== name)
  }

  function generate() {
    form.password = randomPassword(20)
    showPassword.value = true
  }

  // The account as the server has it now must still be the one shown.
  async function unchangedOnServer() {
    const { data: now } = await probeAccounts(session)
    return !accountChanged(
      user,
      now.users.find((account) => account.name === user.name),
    )
  }

  // A create script that stopped after useradd has made the account: the
  // page lists it, and the message says so instead of a bare error.
  async function failureText(failure) {
    const text = errorText(failure)
    if (editing) return text
    let made = false
    try {
      const { data: now } = await probeAccounts(session)
      made = now.users.some((account) => account.name === form.name)
    } catch {
      return text
    }
    if (!made) return text
    emit('changed')
    return `The account ${form.name} was created, but the rest stopped: ${text}`
  }

  async function saveNow() {
    error.value = ''
    const effects = ownAccountEffects(form, user, data, me, today)
    if (effects.length) {
      const sure = await confirmDialog(ownAccountQuestion(me), effects.join('\n\n'), {
        danger: true,
        confirmText: 'Save changes',
      })
      if (!sure) return
    }
    try {
      if (editing && !(await unchangedOnServer())) {
        error.value = `${user.name} was changed on the server since the form was opened; nothing was written. Close the form and open it again.`
        return
      }
      await session.withTempFiles(tempContents(form, user), async (paths) => {
        const passwordFile = form.password ? paths[0] : null
        const keyFile = !editing && form.sshKey.trim() ? paths[paths.length - 1] : null
        const script = editing
          ? editScript(form, user, data, { passwordFile })
          : createScript(form, { passwordFile, keyFile })
        if (String(script)) await session.sudo(script)
      })
    } catch (failure) {
      error.value = await failureText(failure)
      return
    }
    toast.ok(editing ? `Updated ${form.name}` : `Created user ${form.name}`)
    emit('saved', form.name)
  }

  // Runs once however often Enter or the button is pressed while it runs.
  function save() {
    const refusal = formRefusal(form, data, user)
    if (refusal) {
      error.value = refusal
      return null
    }
    return page.runner.run(saveNow, { name: 'save', quiet: true })
  }

  return reactive({
    editing,
    form,
    showPassword,
    groupFilter,
    error,
    homeTyped,
    today,
    me,
    saving: computed(() => page.busy),
    check,
    chips,
    losesAdmin,
    shells,
    admin,
    toggleGroup,
    generate,
    save,
  })
}
