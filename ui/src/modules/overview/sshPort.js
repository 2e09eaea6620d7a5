// Moving sshd to another port in steps that cannot lock anyone out: listen on
// both, prove a login on the new one, then drop the old one. The steps run
// here; SshPortDialog only shows them.
import { reactive } from 'vue'
import { errorText } from '../../utils.js'
import { lastLine } from './quickActions.js'
import { parseStatus, statusProbe } from './statusProbe.js'
import { portChangeScript, restoreSshScript } from './sshdScripts.js'
import { SSH_PORTS_PROBE, parseSshPorts, sshEndpoint } from './sshPorts.js'

export const BUSY_STEPS = ['adding', 'testing', 'finishing', 'reverting']

// forwarded: the profile's port is not one sshd listens on (NAT in front);
// oldPort is then the single sshd port, or null when there are several.
export function portSetup(profilePort, sshPorts) {
  const { forwarded, oldPort } = sshEndpoint(profilePort, sshPorts)
  return { forwarded, oldPort }
}

// What is wrong with the text as a port number, before anything is read.
function portNumberError(text) {
  const value = String(text ?? '').trim()
  const n = Number(value)
  return !/^\d+$/.test(value) || n < 1 || n > 65535 ? 'Enter a port from 1 to 65535' : ''
}

export function validateNewPort(text, sshPorts, oldPort) {
  const wrong = portNumberError(text)
  if (wrong) return wrong
  const n = Number(String(text).trim())
  if (sshPorts.includes(n)) return `sshd already listens on port ${n}`
  if (oldPort === null) {
    return 'sshd listens on several ports and none matches the port this app uses. Change the ports by hand.'
  }
  return ''
}

const failure = (record, fallback) => lastLine(record?.output) || fallback

// deps: { session, status, testPort(serverId, port), saveServer(input), toast }.
// The returned state is reactive; onDone is called when the dialog should
// close with "done".
export function createPortChange({ session, status, testPort, saveServer, toast }, onDone) {
  const state = reactive({
    step: 'form',
    newPort: '',
    closeOld: true,
    error: '',
    testError: '',
    lastJob: null,
    ...portSetup(session.profile.port, status.sshPorts),
    // The ports sshd listens on (once the new one is added, with it), as
    // last known.
    ports: [...status.sshPorts],
    // Whether "Keep both ports" may be offered: only for ports known to listen.
    canKeep: true,
    // A finish cut off with the link: the saved server may be switched.
    offerSwitch: false,
  })
  const port = () => Number(String(state.newPort).trim())

  const runScript = async (title, script) => {
    const record = await session.job(title, script, { sudo: true, show: false })
    state.lastJob = record
    return record
  }

  async function switchProfile() {
    if (state.forwarded) return
    const p = session.profile
    try {
      await saveServer({
        id: p.id,
        name: p.name,
        host: p.host,
        port: port(),
        username: p.username,
        authMethod: p.authMethod,
        keyPath: p.keyPath,
        color: p.color,
        group: p.group,
      })
    } catch (error) {
      toast.err(`Could not update the saved server: ${errorText(error)}`)
    }
  }

  async function test() {
    state.step = 'testing'
    try {
      await testPort(session.profile.id, port())
      state.step = 'tested'
    } catch (error) {
      state.testError = errorText(error)
      state.step = 'failed'
    }
  }

  // After a failed finish the ports may differ from what was assumed: read
  // them again, and offer to keep them only when the new one is among them.
  // Answers the ports, or null when they could not be read.
  async function reprobe() {
    try {
      state.ports = parseStatus(await session.sudo(statusProbe)).sshPorts
      state.canKeep = state.ports.includes(port())
      return state.ports
    } catch (error) {
      state.canKeep = false
      return null
    }
  }

  // Runs one step; whatever it throws (a script builder refusing a port, a
  // lost connection) lands in `back` with the message, never in a busy step
  // without buttons.
  const guarded = (back, body) => async () => {
    if (BUSY_STEPS.includes(state.step)) return
    try {
      await body()
    } catch (error) {
      state.error = errorText(error)
      state.step = back
    }
  }

  // The change writes sshd's whole list of ports, so it starts from the list
  // as sshd has it now: the quick actions' probe may predate a change made
  // since, and a port added meanwhile would be dropped.
  async function currentPorts() {
    const ports = parseSshPorts(await session.sudo(SSH_PORTS_PROBE)) ?? status.sshPorts
    Object.assign(state, { ports: [...ports] }, portSetup(session.profile.port, ports))
    return ports
  }

  const change = guarded('form', async () => {
    state.error = portNumberError(state.newPort)
    if (state.error) return
    state.step = 'adding'
    const ports = await currentPorts()
    state.error = validateNewPort(state.newPort, ports, state.oldPort)
    if (state.error) {
      state.step = 'form'
      return
    }
    const n = port()
    const script = portChangeScript([...ports, n], [n], [])
    const record = await runScript(`SSH: add port ${n}`, script)
    if (record.status !== 'success') {
      state.error = failure(record, 'Adding the port failed')
      state.step = 'form'
      return
    }
    state.ports = [...ports, n]
    await test()
  })

  const finish = guarded('tested', async () => {
    const n = port()
    const { oldPort } = state
    state.error = ''
    const keep = state.ports.filter((p) => p !== oldPort && p !== n)
    const close = state.closeOld && oldPort !== null ? [oldPort] : []
    const script = portChangeScript([...keep, n], [], close)
    state.step = 'finishing'
    const record = await runScript(`SSH: switch to port ${n}`, script)
    if (record.status !== 'success') {
      // Nothing is said about the ports until they are read again: the
      // finish may have been cut after sshd took the new list.
      const said = failure(record, '')
      const ports = await reprobe()
      if (ports === null) {
        state.error = `${said ? `${said}. ` : ''}The connection was lost while finishing: sshd may already listen only on port ${n}.`
        state.offerSwitch = !state.forwarded
      } else if (oldPort !== null && ports.includes(oldPort) && ports.includes(n)) {
        state.error = said || 'Removing the old port failed. sshd still listens on both ports.'
      } else {
        state.error = `${said ? `${said}. ` : ''}sshd now listens on ${ports.join(', ')}.`
      }
      state.step = 'tested'
      return
    }
    try {
      await testPort(session.profile.id, n)
    } catch (error) {
      state.error = `Login on port ${n} failed after the switch (${errorText(error)}). Keep this tab open and fix it in the terminal; your current session still works.`
      await reprobe()
      state.step = 'tested'
      return
    }
    state.ports = [...keep, n]
    await switchProfile()
    state.step = 'done'
  })

  async function keepBoth() {
    if (!state.canKeep) return
    if (state.step === 'tested') await switchProfile()
    toast.ok(`sshd listens on ${state.ports.join(' and ')}`)
    onDone()
  }

  // After a finish whose end was not seen: sshd may listen on the new port
  // only, so the saved server is switched on the user's word.
  async function switchSaved() {
    if (!state.offerSwitch) return
    await switchProfile()
    toast.ok(`The saved server now uses port ${port()}`)
    onDone()
  }

  const revert = guarded('failed', async () => {
    state.error = ''
    const script = restoreSshScript([port()])
    state.step = 'reverting'
    const record = await runScript('SSH: revert port change', script)
    if (record.status !== 'success') {
      state.error = failure(record, 'Revert failed')
      state.step = 'failed'
      return
    }
    toast.ok('Port change reverted')
    onDone()
  })

  return { state, change, finish, keepBoth, revert, switchSaved }
}
