// The Overview page's state: the live usage read every 5 s while the page is
// shown on a connection, and the cards made from it. The command and its
// reading live in vitals.js, the cards' rows in overviewView.js.
import { computed, reactive, ref, watch } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { usePolling } from '../../composables/usePolling.js'
import { parseVitals, vitalsCommand } from './vitals.js'
import { diskRows, networkRows, systemRows, usageTiles } from './overviewView.js'

export const REFRESH_MS = 5000

// `active` is a function answering whether the page is shown.
export function useOverviewPage(session, { active }) {
  const vitals = ref(null)
  // Only a refresh the user asked for shows a spinner: one every 5 s would
  // keep the window repainting for as long as the command takes.
  const asked = ref(false)
  // The CPU counters of the read before: the share is their difference.
  let previousSample = null

  const connected = computed(() => session.status === 'connected')
  const showing = computed(() => active() && connected.value)

  async function read() {
    const output = await session.run(vitalsCommand)
    const parsed = parseVitals(output, { sample: previousSample, cpuPct: vitals.value?.cpuPct ?? null })
    previousSample = parsed.sample
    vitals.value = parsed.vitals
  }

  // Reads on its own schedule (below), not on the first show alone.
  const page = usePage({ session, active: () => false, load: read })

  // One read at a time: the timer, the button and the page coming back into
  // view never overlap.
  async function refresh() {
    if (!connected.value || page.loading) return
    try {
      await page.refresh()
    } finally {
      asked.value = false
    }
  }

  function refreshNow() {
    if (page.loading) return
    asked.value = true
    refresh()
  }

  const poller = usePolling(refresh, REFRESH_MS, () => showing.value)
  watch(
    showing,
    (on) => {
      if (on && !poller.isRunning()) refresh()
    },
    { immediate: true },
  )

  return reactive({
    page,
    vitals,
    asked,
    connected,
    refreshNow,
    tiles: computed(() => (vitals.value ? usageTiles(vitals.value) : [])),
    system: computed(() => (vitals.value ? systemRows(session, vitals.value) : [])),
    network: computed(() => (vitals.value ? networkRows(session, vitals.value) : [])),
    disks: computed(() => (vitals.value ? diskRows(vitals.value.disks) : [])),
  })
}
