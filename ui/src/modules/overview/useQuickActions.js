// The quick-actions panel's state and verbs: the status probe and the ten
// rows' actions, each run directly as a job or through its dialog. Rows and
// forms are made in quickActions.js; QuickActions.vue lays them out.
import { computed, ref, watch } from 'vue'
import { api } from '../../api.js'
import { confirmDialog, formDialog } from '../../stores/dialogs.js'
import { toast } from '../../stores/toasts.js'
import { errorText } from '../../utils.js'
import { usePage } from '../../composables/usePage.js'
import { parseStatus, parseUpdateCounts, statusProbe, updatesProbe } from './statusProbe.js'
import { restoreSshScript, sshLoginScript } from './sshdScripts.js'
import { hostnameScript, isValidHostname, listTimezonesCmd, swapScript, timezoneScript } from './systemSettings.js'
import { autoUpdatesScript } from './updates.js'
import {
  AUTHORIZED_KEYS_CHECK,
  LOGIN_MESSAGE,
  autoUpdatesQuestion,
  lastLine,
  loginFields,
  loginRefusal,
  noKeysMessage,
  ntpChoice,
  ntpOffered,
  parseSwappiness,
  sshChangeNotice,
  statusRows,
  swapFields,
  swapMessage,
  timezoneChoices,
} from './quickActions.js'

// props: the panel's { session, active }. The probe runs on a key of its
// own (each showing on a new connection); the actions run one at a time on
// the page's runner, which the row buttons wait on.
export function useQuickActions(props) {
  const status = ref(null)
  const loading = ref(false)
  const error = ref('')
  const needsRoot = ref(false)
  // One action at a time; `phase` says what it is doing now.
  // The page's runner alone: the panel reads on its own key, not on show.
  const page = usePage({ session: props.session, active: () => false })
  const phase = ref('')
  const dialog = ref('')

  const connected = computed(() => props.session.status === 'connected')

  // Only the latest probe's answers count: an older one still running when a
  // new one starts is dropped when it ends.
  let probes = 0

  async function refreshStatus() {
    if (!connected.value) return
    const session = props.session
    const probe = ++probes
    loading.value = true
    let asRoot = true
    try {
      let output
      try {
        output = await session.sudo(statusProbe)
      } catch {
        asRoot = false
        output = await session.run(statusProbe)
      }
      if (probe !== probes) return
      needsRoot.value = !asRoot && !session.isRoot
      // The pending updates come apart, after the rest of the card is shown.
      const kept = status.value
      status.value = {
        ...parseStatus(output),
        updates: kept?.updates ?? null,
        securityUpdates: kept?.securityUpdates ?? null,
        updatesCheckedAt: kept?.updatesCheckedAt ?? null,
        updatesPending: true,
      }
      error.value = ''
    } catch (failure) {
      if (probe === probes) error.value = errorText(failure)
      return
    } finally {
      if (probe === probes) loading.value = false
    }
    let counts = {}
    try {
      counts = parseUpdateCounts(await (asRoot ? session.sudo(updatesProbe) : session.run(updatesProbe)))
    } catch {
      // The row then reads "Not checked".
    }
    if (probe === probes && status.value) status.value = { ...status.value, ...counts, updatesPending: false }
  }

  // Probe whenever the page is shown on a (new) connection.
  const probeKey = computed(() =>
    props.active && connected.value ? `${props.session.connId}|${props.session.info?.fingerprint ?? ''}` : '',
  )
  watch(
    probeKey,
    (key, previous) => {
      if (key && (key !== previous || !status.value)) refreshStatus()
    },
    { immediate: true },
  )

  // A script as a job of the tab, inside the action that runs it.
  async function runAction(title, script, show = false) {
    phase.value = title
    try {
      const record = await props.session.job(title, script, { sudo: true, show })
      const line = lastLine(record.output)
      if (record.status === 'success') {
        toast.ok(line || `${title}: done`)
        return true
      }
      toast.err(`${title} failed: ${line || 'see Tasks for details'}`)
      return false
    } finally {
      phase.value = ''
      refreshStatus()
    }
  }

  async function loginSecurity() {
    const session = props.session
    const values = await formDialog('SSH login security', loginFields(status.value), {
      message: LOGIN_MESSAGE,
      confirmText: 'Apply',
    })
    if (!values) return
    const refusal = loginRefusal(session.profile, values.root, values.pw)
    if (refusal) {
      toast.err(refusal)
      return
    }
    if (!values.pw) {
      const keys = await session.run(AUTHORIZED_KEYS_CHECK).catch(() => '')
      if (!keys.includes('yes')) {
        const go = await confirmDialog('No authorized keys found', noKeysMessage(session.profile.username), {
          confirmText: 'Continue anyway',
          danger: true,
        })
        if (!go) return
      }
    }
    if (!(await runAction('SSH login security', sshLoginScript(values.root, values.pw)))) return
    phase.value = 'Verifying login…'
    try {
      await api.testPort(session.profile.id, session.profile.port)
      toast.ok('Verified: this app can still log in')
    } catch (failure) {
      toast.err(`Login test failed (${errorText(failure)}). Rolling back…`)
      await runAction('Roll back SSH login security', restoreSshScript([]))
    } finally {
      phase.value = ''
    }
  }

  async function rename() {
    const values = await formDialog(
      'Change hostname',
      [
        {
          key: 'name',
          label: 'Hostname',
          required: true,
          value: props.session.sys?.hostname ?? '',
          placeholder: 'web1 or web1.example.com',
        },
        { key: 'hosts', label: 'Update the 127.0.1.1 line in /etc/hosts', type: 'checkbox', value: true },
      ],
      { confirmText: 'Change' },
    )
    if (!values) return
    const name = String(values.name).trim()
    if (!isValidHostname(name)) {
      toast.err('Invalid hostname: use letters, digits and hyphens, with dots between labels.')
      return
    }
    if ((await runAction('Change hostname', hostnameScript(name, values.hosts))) && props.session.sys) {
      props.session.sys.hostname = name
    }
  }

  async function timeZone() {
    const session = props.session
    const current = status.value.timezone
    phase.value = 'Loading timezones…'
    let zones
    try {
      zones = timezoneChoices(await session.run(listTimezonesCmd), current)
    } finally {
      phase.value = ''
    }
    if (!zones.length) return
    const offerNtp = ntpOffered(status.value, session.sys?.systemd)
    const fields = [
      {
        key: 'tz',
        label: 'Timezone',
        type: 'select',
        value: current || 'UTC',
        options: zones.map((zone) => ({ value: zone, label: zone })),
      },
    ]
    if (offerNtp) {
      fields.push({
        key: 'ntp',
        label: 'Synchronise the clock automatically (NTP)',
        type: 'checkbox',
        value: status.value.ntp !== 'no',
      })
    }
    const values = await formDialog('Timezone & time sync', fields, {
      confirmText: 'Apply',
      message: status.value.ntpSynced === false ? 'The clock is currently not synchronised.' : undefined,
    })
    if (!values) return
    await runAction(
      'Set timezone',
      timezoneScript(values.tz, ntpChoice(status.value, offerNtp, values.ntp), session.pkg),
    )
  }

  async function swap() {
    const values = await formDialog('Swap file', swapFields(status.value), {
      confirmText: 'Apply',
      message: swapMessage(status.value),
    })
    if (!values) return
    const swappiness = parseSwappiness(values.swappiness)
    if (swappiness === null) {
      toast.err('Swappiness must be a whole number from 0 to 100')
      return
    }
    const size = values.size === 'keep' ? null : Number(values.size)
    if (size === 0) {
      const sure = await confirmDialog(
        'Remove swap file?',
        'Its contents are moved back into RAM first. This fails if there is not enough free memory.',
        { confirmText: 'Remove', danger: true },
      )
      if (!sure) return
    }
    await runAction(
      size === null ? 'Set swappiness' : 'Configure swap file',
      swapScript(size, swappiness),
      size !== null,
    )
  }

  async function autoUpdates() {
    const question = autoUpdatesQuestion(status.value, props.session.pkg)
    const sure = await confirmDialog(question.title, question.message, {
      confirmText: question.confirmText,
      danger: question.danger,
    })
    if (!sure) return
    await runAction(
      question.enable ? 'Enable automatic updates' : 'Disable automatic updates',
      autoUpdatesScript(props.session.pkg, question.enable),
      question.enable && status.value.autoUpdates === 'missing',
    )
  }

  // Puts back the configuration saved before a change that was cut off, and
  // closes the ports that change opened (none that sshd then listens on).
  const restoreUnfinished = () =>
    runAction('Restore the SSH configuration', restoreSshScript(status.value.sshChangeOpened ?? []), true)

  const ACTIONS = {
    port: () => (dialog.value = 'port'),
    power: () => (dialog.value = 'power'),
    updates: () => (dialog.value = 'updates'),
    cleanup: () => (dialog.value = 'cleanup'),
    fail2ban: () => (dialog.value = 'fail2ban'),
    login: loginSecurity,
    host: rename,
    tz: timeZone,
    swap,
    auto: autoUpdates,
    restore: restoreUnfinished,
  }

  // A failure anywhere in an action (a refused time zone, a lost connection)
  // reaches the user as an error toast.
  const start = (row) => page.change(row.id, ACTIONS[row.run], { reload: false })
  const busyText = computed(() => phase.value)

  const rows = computed(() =>
    status.value ? statusRows(status.value, props.session.sys?.hostname, props.session.profile?.port) : [],
  )
  const notice = computed(() => (status.value ? sshChangeNotice(status.value) : null))

  function closeDialog(changed) {
    dialog.value = ''
    if (changed) refreshStatus()
  }

  return { status, loading, error, needsRoot, dialog, refreshStatus, start, busyText, rows, notice, closeDialog, page }
}
