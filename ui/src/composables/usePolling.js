// Runs `load` every `intervalMs` while `when()` is true, never two at once: a
// tick that finds the previous load still running is skipped. Starts and stops
// with the component (or the effect scope) that made it.
import { onScopeDispose, watch } from 'vue'

export function usePolling(load, intervalMs, when) {
  let timer = null
  let running = false

  async function tick() {
    if (running || !when()) return
    running = true
    try {
      await load()
    } finally {
      running = false
    }
  }

  const stop = () => {
    clearInterval(timer)
    timer = null
  }
  const start = () => {
    if (!timer) timer = setInterval(tick, intervalMs)
  }

  watch(
    () => Boolean(when()),
    (on) => (on ? start() : stop()),
    { immediate: true },
  )
  onScopeDispose(stop)
  return { stop, isRunning: () => running }
}
