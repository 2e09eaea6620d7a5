// The power dialog's state and verbs: reboot or power off, now or later, and
// cancelling a scheduled shutdown. A failure is an error toast; `done` closes
// the dialog with the status read again, `close` without.
import { computed, reactive, ref } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { toast } from '../../stores/toasts.js'
import { reconnectAfterReboot } from '../../session/reconnectAfterReboot.js'
import { bootIdCmd, cancelShutdownCmd, powerAllowed, powerScript, scheduledToast } from './power.js'

// How long a powered-off server is given to go before the tab says so.
export const POWERED_OFF_DELAY_MS = 4000

export function usePowerDialog(session, status, { done, close }) {
  const page = usePage({ session })
  const kind = ref('reboot')
  const delay = ref(0)
  const typed = ref('')

  const name = computed(() => session.profile.name)
  const allowed = computed(() => powerAllowed({ kind: kind.value, typed: typed.value, name: name.value, busy: false }))
  const running = computed(() => session.jobs.filter((job) => job.status === 'running').length)
  const scheduled = computed(() => status?.scheduled ?? null)

  const submit = () =>
    page.change(
      'power',
      async () => {
        if (!allowed.value) return false
        const bootId = (await session.run(bootIdCmd).catch(() => '')).trim()
        await session.sudo(powerScript(kind.value, delay.value))
        if (delay.value > 0) {
          toast.ok(scheduledToast(kind.value, delay.value))
          done()
        } else if (kind.value === 'reboot') {
          toast.info(`${name.value} is rebooting. This tab reconnects automatically.`)
          reconnectAfterReboot(session, bootId, bootIdCmd).catch(() => {})
          close()
        } else {
          toast.info(`${name.value} is powering off`)
          setTimeout(async () => {
            await session.disconnect()
            session.error = 'The server was powered off.'
          }, POWERED_OFF_DELAY_MS)
          close()
        }
      },
      { reload: false },
    )

  const cancelScheduled = () =>
    page.change(
      'cancel-scheduled',
      async () => {
        await session.sudo(cancelShutdownCmd)
        done()
      },
      { success: 'Scheduled shutdown cancelled', reload: false },
    )

  return reactive({ page, kind, delay, typed, name, allowed, running, scheduled, submit, cancelScheduled })
}
