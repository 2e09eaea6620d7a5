// The disk cleanup dialog's state and verbs: what can be freed on / (read on
// opening), the chosen items, and the job that removes them. The probe, the
// choices and the script are made in cleanup.js.
import { computed, reactive, ref } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { useJobOutput } from '../../composables/useJobOutput.js'
import { toast } from '../../stores/toasts.js'
import { formatBytes } from '../../utils.js'
import { lastLine } from './quickActions.js'
import {
  cleanupItems,
  cleanupProbe,
  cleanupScript,
  parseCleanupValues,
  preselectedIds,
  selectedBytes,
} from './cleanup.js'

export function useCleanupDialog(session) {
  const items = ref(null)
  const chosen = ref(new Set())
  const free = ref(null)
  const output = useJobOutput(session)

  async function measure() {
    const values = parseCleanupValues(await session.sudo(cleanupProbe))
    const freeText = values.get('free') ?? ''
    free.value = freeText === '' ? null : Number(freeText)
    items.value = cleanupItems(session.pkg, values, Boolean(session.sys?.systemd))
    chosen.value = preselectedIds(items.value)
  }

  const page = usePage({ session, load: measure })
  const total = computed(() => (items.value ? selectedBytes(items.value, chosen.value) : 0))
  const cleanText = computed(() => `Clean up${total.value > 0 ? ` ~${formatBytes(total.value)}` : ''}`)

  function toggle(id, on) {
    const next = new Set(chosen.value)
    if (on) next.add(id)
    else next.delete(id)
    chosen.value = next
  }

  const clean = () =>
    page.change(
      'clean',
      async () => {
        const picked = items.value.filter((item) => chosen.value.has(item.id))
        const record = await output.run('Disk cleanup', cleanupScript(picked))
        if (record.status === 'success') toast.ok(lastLine(record.output))
        else toast.err('Cleanup failed; see the output')
      },
      { reload: false },
    )

  return reactive({
    page,
    items,
    chosen,
    free,
    cleanText,
    job: output.record,
    jobRunning: output.running,
    toggle,
    clean,
  })
}

// An item's size as the list shows it: a package count, or bytes.
export function itemSize(item) {
  if (item.count !== null) return `${item.count} pkg`
  return item.bytes === null ? '?' : formatBytes(item.bytes)
}
