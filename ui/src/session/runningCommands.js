// The commands of the page's own that are under way, by the jobId the core
// can cancel each by, numbered in the order they started and kept with the
// connection they run on: what an action that does not settle started, and
// what its Cancel stops.
import { api } from '../api.js'

let started = 0
const running = new Map()

export function commandStarted(jobId, connId = null) {
  running.set(jobId, { number: ++started, connId })
}

export function commandEnded(jobId) {
  running.delete(jobId)
}

// A mark to cancel from: the commands started after it.
export const commandMark = () => started

// Cancels every command started after `mark` that is still running, on the
// connection `connId` only when one is named (another tab's work is not the
// action's); answers how many it asked the core to cancel.
export function cancelCommandsSince(mark, connId = null) {
  const ids = [...running]
    .filter(([, command]) => command.number > mark && (connId === null || command.connId === connId))
    .map(([id]) => id)
  for (const id of ids) api.cancelJob(id).catch(() => {})
  return ids.length
}
