// A module page's state and verbs, so that a page component only lays them out.
//
//   const page = usePage({ session, active: () => props.active, load })
//
// - `load()` reads what the page shows. It runs on the first show and on
//   `page.refresh()`; `page.refresh(part)` runs a smaller read (another user's
//   list) under the same state. `loading`, `loaded` and `error` follow it. A
//   load's failure stays on the page as its banner (`error`) until the next
//   load; it is never a toast.
// - `page.change(name, work, { success, reload })` is every verb that changes
//   something: `work` runs once at a time under the page's runner, asking its
//   own questions first (a confirmation is asked inside `work`, so a second
//   click while one is open is ignored). `work` answers `false` when the user
//   declined: nothing more happens. Otherwise `success` is toasted (text or a
//   function of the answer) and the page loads again unless `reload: false`.
//   A failure is an error toast. Resolves to { ok, value } (never rejects).
// - `page.job(name, work, options)`: as change, but `work` answers a task
//   { title, command, sudo = true, success, failure } that runs as a job in
//   the job log; its exit decides the toast. Resolves to { ok, value: record }.
// - `page.install(plan)`: "Install NAME?" and the install job, for the
//   not-installed state; plan { name, command, message?, check? }.
// - `page.show(title, load, { bottom, width })` opens the output viewer that
//   ModulePage draws (`page.viewer`); `width` as OutputModal takes it.
// - `busy` and `isRunning(name)` mark the running verb. The runner is provided
//   to the components below, so IconButton's `task` waits and spins by itself.
// - The page object is reactive: read `page.loading` in code and templates
//   alike (destructure with toRefs(page)). Call usePage in the component's
//   setup (or in a use<Page>() called there), so the runner reaches its buttons.
//
// Converting a page (modules/cron/ shows each piece):
// - use<Page>.js holds the state and the verbs on usePage; its test drives
//   them over testing/fakeSession.js, no mount (modules/cron/useCronPage.test.js).
// - <Page>.vue: <ModulePage :page title :tabs v-model:tab> with #badges,
//   #actions (Refresh is built in), the body, and #dialogs; buttons are
//   <IconButton label icon text task busy-text variant>, rows of them
//   <ActionButtons :actions>; dialogs <Modal confirm-text task @confirm>;
//   <NotInstalled :page :plan>; a service bar <ServiceControls :state
//   :service="useService(page, {...})">, its words from session/serviceVerbs.js.
// - Layout rows: .toolbar, .spacer, .chips, .stack (styles/controls.css).
import { getCurrentInstance, inject, markRaw, provide, reactive, ref, shallowRef, watch } from 'vue'
import { SKIPPED, useAction } from './useAction.js'
import { toast } from '../stores/toasts.js'
import { confirmDialog } from '../stores/dialogs.js'
import { errorText } from '../utils.js'

export const PAGE_RUNNER = Symbol('page runner')
export const DECLINED = Object.freeze({ ok: false, declined: true })

// The runner of the page around a component, or null outside one.
export const usePageRunner = () => inject(PAGE_RUNNER, null)

export function usePage({ session = null, active = () => true, load = async () => {} } = {}) {
  const runner = useAction({ session })
  const loading = ref(false)
  const loaded = ref(false)
  const error = ref('')
  const viewer = shallowRef(null)
  // Loads run one after another: a refresh asked for while one runs reads
  // again once it ends, so the page never shows an older read last.
  let reading = null

  function refresh(part = load) {
    // Loading from the call on, so that a check made right after sees it.
    loading.value = true
    const previous = reading ?? Promise.resolve()
    const next = previous.then(() => read(part))
    reading = next
    next.finally(() => {
      if (reading === next) reading = null
    })
    return next
  }

  async function read(part) {
    loading.value = true
    error.value = ''
    try {
      await part()
      loaded.value = true
    } catch (failure) {
      error.value = errorText(failure)
    } finally {
      loading.value = false
    }
  }

  async function change(name, work, { success, reload = true } = {}) {
    let declined = false
    const result = await runner.run(
      async () => {
        const value = await work()
        if (value === false) {
          declined = true
          return value
        }
        if (success) toast.ok(typeof success === 'function' ? success(value) : success)
        if (reload) await refresh()
        return value
      },
      { name },
    )
    if (result === SKIPPED) return result
    return declined ? DECLINED : result
  }

  function job(name, work, { reload = true } = {}) {
    let record = null
    return change(
      name,
      async () => {
        const task = await work()
        if (!task) return false
        record = await session.job(task.title, task.command, { sudo: task.sudo ?? true })
        if (record.status === 'success') {
          if (task.success) toast.ok(task.success)
        } else if (record.status === 'cancelled') toast.info('Cancelled')
        else toast.warn(task.failure?.(record) ?? `${task.title} failed with exit code ${record.code}`)
        return record
      },
      { reload },
    ).then((result) => (result.ok ? { ...result, ok: record.status === 'success' } : result))
  }

  const install = (plan) =>
    job(plan.task ?? 'install', async () => {
      const problem = plan.check ? await plan.check() : ''
      if (problem) {
        toast.warn(problem)
        return false
      }
      const message = plan.message ?? `The "${plan.name}" package will be installed and its service started.`
      const sure = await confirmDialog(plan.question ?? `Install ${plan.name}?`, message, { confirmText: 'Install' })
      return (
        sure && {
          title: plan.title ?? `Install ${plan.name}`,
          command: plan.command,
          success: plan.success ?? `${plan.name} installed`,
        }
      )
    })

  const show = (title, read, { bottom = false, width } = {}) => (viewer.value = { title, load: read, bottom, width })
  const closeViewer = () => (viewer.value = null)

  if (getCurrentInstance()) provide(PAGE_RUNNER, runner)
  // The first show reads the page; a hidden page is not read. The watch ends
  // with the component (or the effect scope) that made the page.
  watch(
    () => Boolean(typeof active === 'function' ? active() : (active?.value ?? active)),
    (shown) => {
      if (shown && !loaded.value && !loading.value && !reading) refresh()
    },
    { immediate: true },
  )

  // One reactive object, so that templates read `page.loading` as it is;
  // code reads it the same way (take `toRefs(page)` to destructure).
  return reactive({
    runner: markRaw(runner),
    busy: runner.busy,
    isRunning: runner.isRunning,
    loading,
    loaded,
    error,
    refresh,
    change,
    job,
    install,
    show,
    viewer,
    closeViewer,
  })
}
