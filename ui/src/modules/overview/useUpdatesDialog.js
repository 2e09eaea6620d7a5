// The package updates dialog's state and verbs: the pending updates (read on
// opening, the index refreshed first when it is old), installing all of them
// or the security ones as a job shown in the dialog, and stopping it.
import { computed, reactive, ref } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { useAction } from '../../composables/useAction.js'
import { useJobOutput } from '../../composables/useJobOutput.js'
import { confirmDialog } from '../../stores/dialogs.js'
import { toast } from '../../stores/toasts.js'
import {
  REBOOT_CHECK_COMMAND,
  filterUpdates,
  indexNeedsRefresh,
  listUpdatesCmd,
  parseUpdates,
  securityCount,
  securityOnlySupported,
  upgradeCmd,
} from './updates.js'

export const UPDATE_COLUMNS = [
  { key: 'name', label: 'Package', width: 'minmax(180px, 2fr)' },
  { key: 'from', label: 'Current', width: 'minmax(100px, 1fr)', text: (entry) => entry.from || '—' },
  { key: 'to', label: 'New', width: 'minmax(100px, 1fr)' },
  { key: 'repo', label: 'Source', width: 'minmax(100px, 1fr)' },
]

// status: the quick actions' probe (tools, rebootRequired, updatesCheckedAt).
export function useUpdatesDialog(session, status) {
  const pkg = session.pkg
  const securityOffered = securityOnlySupported(pkg, status?.tools)
  const checkedAt = status?.updatesCheckedAt ?? null
  const list = ref(null)
  const filter = ref('')
  const rebootRequired = ref(Boolean(status?.rebootRequired))
  const output = useJobOutput(session)

  // Without sudo rights the list still shows; a refresh of the index needs them.
  async function read(refreshIndex) {
    let text
    try {
      text = await session.sudo(listUpdatesCmd(pkg, refreshIndex))
    } catch (failure) {
      if (refreshIndex) throw failure
      text = await session.run(listUpdatesCmd(pkg, false))
    }
    list.value = parseUpdates(pkg, text)
  }

  // The first read refreshes an index older than a day; later ones read it as it is.
  let firstRead = true
  const page = usePage({
    session,
    load: () => {
      const refreshIndex = firstRead && indexNeedsRefresh(checkedAt)
      firstRead = false
      return read(refreshIndex)
    },
  })
  const checkNow = () => page.refresh(() => read(true))

  const shown = computed(() => filterUpdates(list.value ?? [], filter.value))
  const security = computed(() => securityCount(list.value ?? []))

  const install = (securityOnly) =>
    page.change(securityOnly ? 'security' : 'all', async () => {
      const title = securityOnly ? 'Install security updates' : 'Upgrade all packages'
      const record = await output.run(title, upgradeCmd(pkg, securityOnly))
      if (record.status === 'success') toast.ok('Updates installed')
      else toast.err('The upgrade failed; see the output')
      const check = await session.sudo(REBOOT_CHECK_COMMAND).catch(() => '')
      if (check.includes('yes')) rebootRequired.value = true
    })

  // Stopping has its own runner: the page's is busy while the upgrade runs.
  // Killing apt or dnf halfway can leave packages unpacked but not configured.
  const stopping = useAction({ session })
  const stop = () =>
    stopping.run(
      async () => {
        const sure = await confirmDialog(
          'Stop the upgrade?',
          'Stopping an upgrade can leave packages half-configured. The package manager may then need to be repaired by hand (dpkg --configure -a on Debian and Ubuntu).',
          { confirmText: 'Stop the upgrade', danger: true },
        )
        if (sure && output.running.value) session.cancelJob(output.record.value.id)
      },
      { name: 'cancel' },
    )

  return reactive({
    page,
    list,
    filter,
    shown,
    security,
    checkedAt,
    securityOffered,
    rebootRequired,
    job: output.record,
    jobRunning: output.running,
    backToList: output.clear,
    checkNow,
    install,
    stop,
  })
}
