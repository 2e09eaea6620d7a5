// The SSH port dialog's state and verbs over the port change of sshPort.js:
// the list of steps as they stand, the note after a working login on the new
// port, and the steps run on the dialog's runner (one at a time, its button
// spinning). What a step ends with stays in the dialog: it decides which way
// the change can go on, so it must not vanish as a toast would.
import { computed, reactive } from 'vue'
import { api } from '../../api.js'
import { usePage } from '../../composables/usePage.js'
import { saveServer } from '../../stores/tabs.js'
import { toast } from '../../stores/toasts.js'
import { BUSY_STEPS, createPortChange } from './sshPort.js'

// done: close the dialog with the status read again; close: without.
export function useSshPortDialog(session, status, { done, close }) {
  const page = usePage({ session })
  const flow = createPortChange({ session, status, testPort: api.testPort, saveServer, toast }, done)
  const state = flow.state

  const busy = computed(() => BUSY_STEPS.includes(state.step))
  const shown = computed(() => String(state.newPort).trim() || 'N')
  const firewall = computed(() => status.firewall)

  // Each step of the list: its text and how it stands.
  const steps = computed(() => {
    const s = state.step
    const list = [
      { text: ` Add port ${shown.value} (sshd, firewall, SELinux) `, mark: s === 'adding' ? 'current' : 'done' },
    ]
    if (s !== 'adding') {
      let mark = 'done'
      if (s === 'testing') mark = 'current'
      else if (s === 'failed' || s === 'reverting') mark = 'failed'
      list.push({ text: ` Log in on port ${shown.value}`, mark })
    }
    if (s === 'finishing' || s === 'done') {
      list.push({ text: ` Remove port ${state.oldPort}`, mark: s === 'finishing' ? 'current' : 'done' })
    }
    if (s === 'reverting') list.push({ text: ' Restore the previous configuration', mark: 'current' })
    return list
  })

  const testedNote = computed(() => {
    let text = ` Login on port ${shown.value} works. Finish to stop sshd listening on port ${state.oldPort}`
    if (state.closeOld && firewall.value) text += ` and close it in ${firewall.value}`
    if (!state.forwarded) text += '. The saved server is switched to the new port'
    return `${text}. `
  })

  // A running step cannot be left; after the form, closing counts as done.
  function dismiss() {
    if (busy.value) return
    if (state.step === 'form') close()
    else done()
  }

  const step = (name) => () => page.change(name, flow[name], { reload: false })

  return reactive({
    page,
    state,
    busy,
    shown,
    firewall,
    steps,
    testedNote,
    dismiss,
    change: step('change'),
    finish: step('finish'),
    keepBoth: step('keepBoth'),
    revert: step('revert'),
    switchSaved: step('switchSaved'),
  })
}
