// A job whose output a dialog shows while it runs, in place of the task
// log: `run(title, command)` starts it with sudo and answers its record
// once it has ended; `record` is that record from the start (its output
// grows as it arrives), `running` is true until it ends.
import { computed, ref } from 'vue'

export function useJobOutput(session) {
  const record = ref(null)
  const running = computed(() => record.value?.status === 'running')

  async function run(title, command) {
    const ended = session.job(title, command, { sudo: true, show: false })
    // The session lists the record as soon as it starts.
    record.value = session.jobs?.[0] ?? null
    record.value = await ended
    return record.value
  }

  const clear = () => (record.value = null)

  return { record, running, run, clear }
}
