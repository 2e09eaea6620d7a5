// Runs a page's actions one at a time. A second start while one runs (a double
// click, a second Enter) is ignored instead of running the script twice;
// `busy` is true while it runs and `current` names it, so buttons can be
// disabled and the running one marked; a failure reaches the user as an error
// toast instead of vanishing in a promise nobody awaits.
//
// An action that has not settled after STILL_RUNNING_MS says so in a notice
// with a Cancel button (`slow` is true meanwhile): Cancel stops, on the
// server, the commands the page started since the action began (on its
// session's connection, when the page names it: `useAction({ session })`),
// so that the action ends ("Cancelled") and the page is free again. Time
// spent on a question the action asks is the user's, not the server's: the
// clock starts again once the question is answered.
import { ref, watch } from 'vue'
import { dialogs } from '../stores/dialogs.js'
import { pushToast, removeToast, toast } from '../stores/toasts.js'
import { cancelCommandsSince, commandMark } from '../session/runningCommands.js'
import { errorText } from '../utils.js'

// What `run` resolves to when the action was not started because another runs.
export const SKIPPED = Object.freeze({ ok: false, skipped: true })

export const STILL_RUNNING_MS = 5000
export const STILL_RUNNING_TEXT = 'Still running…'

export function useAction({ session = null } = {}) {
  const busy = ref(false)
  const current = ref(null)
  const slow = ref(false)
  // From where the running action's commands are counted, and its notice.
  let mark = null
  let notice = null

  // Resolves to { ok: true, value } or { ok: false, error }; never rejects.
  // `name` marks which action runs; `success` is shown as a success toast;
  // `quiet` leaves the failure to the caller (no toast).
  async function run(action, { name = 'action', success, quiet = false } = {}) {
    if (busy.value) return SKIPPED
    busy.value = true
    current.value = name
    mark = commandMark()
    // Questions already open belong to something else.
    const before = new Set(dialogs.map((d) => d.id))
    const asking = () => dialogs.some((d) => !before.has(d.id))
    let timer = null
    const arm = () => {
      clearTimeout(timer)
      timer = setTimeout(() => asking() || stillRunning(), STILL_RUNNING_MS)
    }
    const stopWatching = watch(asking, (open) => open || slow.value || arm())
    arm()
    try {
      const value = await action()
      if (success) toast.ok(typeof success === 'function' ? success(value) : success)
      return { ok: true, value }
    } catch (error) {
      if (!quiet) reportFailure(error)
      return { ok: false, error }
    } finally {
      stopWatching()
      clearTimeout(timer)
      if (notice) removeToast(notice)
      notice = null
      mark = null
      slow.value = false
      busy.value = false
      current.value = null
    }
  }

  function stillRunning() {
    slow.value = true
    notice = pushToast(STILL_RUNNING_TEXT, 'info', null, null, { label: 'Cancel', run: cancel })
  }

  // Stops the running action's commands on the server; it then settles as cancelled.
  function cancel() {
    if (mark === null) return 0
    return cancelCommandsSince(mark, session?.connId ?? null)
  }

  // A handler for templates: `@click="action.wrap(save)"`-style use through
  // `const onSave = action.wrap(save, { name: 'save' })`.
  const wrap =
    (action, options) =>
    (...args) =>
      run(() => action(...args), options)

  const isRunning = (name) => current.value === name

  return { busy, current, slow, run, wrap, isRunning, cancel }
}

// A cancel the user asked for is not a failure worth a red toast.
export function reportFailure(error) {
  if (errorText(error) === 'Cancelled') toast.info('Cancelled')
  else toast.err(error)
}

// The window's last line: an error thrown in a component, a watcher or a
// promise that nobody awaited still reaches the user.
export function installErrorHandlers(app, target = globalThis.window) {
  app.config.errorHandler = (error, _instance, info) => {
    console.error('unhandled error', info, error)
    reportFailure(error)
  }
  target?.addEventListener?.('unhandledrejection', (event) => {
    console.error('unhandled rejection', event.reason)
    reportFailure(event.reason ?? 'Something went wrong')
  })
}
