// The fail2ban dialog's state and verbs: read the jail (on opening and on
// Refresh), save the settings as a job shown in the dialog, disable the
// service, unban an address. Settings that no script accepts are said on
// the form; a failed change is an error toast.
import { computed, reactive } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { useJobOutput } from '../../composables/useJobOutput.js'
import { confirmDialog } from '../../stores/dialogs.js'
import { errorText } from '../../utils.js'
import {
  JAIL_DEFAULTS,
  addressEntries,
  clientIpCmd,
  disableFail2banCmd,
  fail2banCommands,
  fail2banScript,
  loadJailCmd,
  parseJailFile,
  splitJailLoad,
  unbanCmd,
} from './fail2ban.js'
import { SSH_PORTS_PROBE, parseSshPorts, sshEndpoint, sshPortsText } from './sshPorts.js'

// status: the quick actions' probe (fail2ban, sshPorts).
export function useFail2banDialog(session, status) {
  const state = reactive({
    f2b: status.fail2ban,
    // The ports the jail watches: sshd's own, read again on opening, since
    // the quick actions' probe may predate a port change just made.
    ports: [...status.sshPorts],
    jail: null,
    form: { ...JAIL_DEFAULTS },
    clientIp: null,
    addClient: true,
    // What is wrong with the form's settings.
    error: '',
  })
  const output = useJobOutput(session)

  async function readJail() {
    const { status: jail, file } = splitJailLoad(await session.sudo(loadJailCmd))
    state.jail = jail
    const saved = parseJailFile(file)
    for (const key of ['maxretry', 'findtime', 'bantime']) {
      if (saved[key] !== undefined) state.form[key] = saved[key]
    }
    if (file.trim()) {
      const entries = addressEntries(saved.ignoreIp)
      state.addClient = Boolean(state.clientIp) && entries.includes(state.clientIp)
      state.form.ignoreIp = entries.filter((entry) => entry !== state.clientIp).join(' ')
    }
  }

  // The client's address is read once, before the jail file that may list it.
  async function load() {
    const ports = parseSshPorts(await session.sudo(SSH_PORTS_PROBE).catch(() => ''))
    if (ports) state.ports = ports
    if (state.clientIp === null) state.clientIp = (await session.run(clientIpCmd).catch(() => '')).trim()
    if (state.f2b !== 'missing') await readJail()
  }

  const page = usePage({ session, load })

  const save = () =>
    page.change(
      'save',
      async () => {
        const ignoreIp = [state.form.ignoreIp, state.addClient && state.clientIp].filter(Boolean).join(' ')
        const { installCommand, serviceCommand } = fail2banCommands(session)
        let script
        try {
          script = fail2banScript(installCommand, serviceCommand, state.ports, { ...state.form, ignoreIp })
        } catch (refusal) {
          state.error = errorText(refusal)
          return false
        }
        state.error = ''
        const record = await output.run('Enable fail2ban', script)
        // The failed job's output stays in the dialog.
        if (record.status !== 'success') throw new Error('Enabling fail2ban failed; see the output')
        state.f2b = 'on'
        output.clear()
      },
      { success: 'fail2ban protects SSH now' },
    )

  const disable = () =>
    page.change(
      'disable',
      async () => {
        const sure = await confirmDialog(
          'Disable fail2ban?',
          'SSH login attempts will no longer be rate limited and banned IPs are released.',
          { confirmText: 'Disable', danger: true },
        )
        if (!sure) return false
        await session.sudo(disableFail2banCmd(session))
        state.f2b = 'off'
        state.jail = null
      },
      { success: 'fail2ban stopped', reload: false },
    )

  const unban = (address) =>
    page.change(`unban:${address}`, () => session.sudo(unbanCmd(address)), { success: `Unbanned ${address}` })

  const badge = computed(() => {
    if (state.f2b === 'on') return { text: 'active', tone: 'success' }
    if (state.f2b === 'off') return { text: 'stopped', tone: 'warn' }
    return { text: 'not installed', tone: '' }
  })
  const saveLabel = computed(() => {
    if (state.f2b === 'missing') return 'Install & enable'
    return state.f2b === 'off' ? 'Enable' : 'Save settings'
  })
  const watched = computed(() => sshPortsText(sshEndpoint(session.profile?.port, state.ports)))

  return reactive({
    page,
    state,
    job: output.record,
    jobRunning: output.running,
    backToSettings: output.clear,
    badge,
    saveLabel,
    watched,
    save,
    disable,
    unban,
  })
}
