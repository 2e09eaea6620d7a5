// Runs a page's actions one at a time. A second start while one runs (a double
// click, a second Enter) is ignored instead of running the script twice;
// `busy` is true while it runs and `current` names it, so buttons can be
// disabled and the running one marked; a failure reaches the user as an error
// toast instead of vanishing in a promise nobody awaits.
import { ref } from 'vue'
import { toast } from '../stores/toasts.js'
import { errorText } from '../utils.js'

// What `run` resolves to when the action was not started because another runs.
export const SKIPPED = Object.freeze({ ok: false, skipped: true })

export function useAction() {
  const busy = ref(false)
  const current = ref(null)

  // Resolves to { ok: true, value } or { ok: false, error }; never rejects.
  // `name` marks which action runs; `success` is shown as a success toast;
  // `quiet` leaves the failure to the caller (no toast).
  async function run(action, { name = 'action', success, quiet = false } = {}) {
    if (busy.value) return SKIPPED
    busy.value = true
    current.value = name
    try {
      const value = await action()
      if (success) toast.ok(typeof success === 'function' ? success(value) : success)
      return { ok: true, value }
    } catch (error) {
      if (!quiet) reportFailure(error)
      return { ok: false, error }
    } finally {
      busy.value = false
      current.value = null
    }
  }

  // A handler for templates: `@click="action.wrap(save)"`-style use through
  // `const onSave = action.wrap(save, { name: 'save' })`.
  const wrap =
    (action, options) =>
    (...args) =>
      run(() => action(...args), options)

  const isRunning = (name) => current.value === name

  return { busy, current, run, wrap, isRunning }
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
