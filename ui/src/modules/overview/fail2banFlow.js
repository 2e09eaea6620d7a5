// What the fail2ban dialog does: read the jail, save the settings as a job,
// disable the service, unban an address. Fail2banDialog only shows it.
import { reactive } from 'vue'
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

// deps: { session, status, toast, confirm(title, message, options) }.
export function createFail2ban({ session, status, toast, confirm }) {
  const state = reactive({
    f2b: status.fail2ban,
    jail: null,
    form: { ...JAIL_DEFAULTS },
    clientIp: '',
    addClient: true,
    error: '',
    loading: false,
    job: null,
  })

  async function load() {
    state.loading = true
    state.error = ''
    try {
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
    } catch (error) {
      state.error = errorText(error)
    } finally {
      state.loading = false
    }
  }

  async function open() {
    state.clientIp = (await session.run(clientIpCmd).catch(() => '')).trim()
    if (state.f2b !== 'missing') await load()
  }

  async function save() {
    const ignoreIp = [state.form.ignoreIp, state.addClient && state.clientIp].filter(Boolean).join(' ')
    const { installCommand, serviceCommand } = fail2banCommands(session)
    let script
    try {
      script = fail2banScript(installCommand, serviceCommand, status.sshPorts, { ...state.form, ignoreIp })
    } catch (error) {
      state.error = errorText(error)
      return
    }
    state.error = ''
    const ended = session.job('Enable fail2ban', script, { sudo: true, show: false })
    // The record is listed as soon as it starts: its output shows while it runs.
    state.job = session.jobs?.[0] ?? null
    const record = await ended
    state.job = record
    if (record.status !== 'success') {
      state.error = 'Enabling fail2ban failed; see the output'
      return
    }
    toast.ok('fail2ban protects SSH now')
    state.f2b = 'on'
    state.job = null
    await load()
  }

  async function disable() {
    const sure = await confirm(
      'Disable fail2ban?',
      'SSH login attempts will no longer be rate limited and banned IPs are released.',
      { confirmText: 'Disable', danger: true },
    )
    if (!sure) return
    state.error = ''
    try {
      await session.sudo(disableFail2banCmd(session))
      state.f2b = 'off'
      state.jail = null
      toast.ok('fail2ban stopped')
    } catch (error) {
      state.error = errorText(error)
    }
  }

  async function unban(address) {
    try {
      await session.sudo(unbanCmd(address))
      toast.ok(`Unbanned ${address}`)
      await load()
    } catch (error) {
      toast.err(errorText(error))
    }
  }

  const running = () => state.job?.status === 'running'

  return { state, open, load, save, disable, unban, running }
}
