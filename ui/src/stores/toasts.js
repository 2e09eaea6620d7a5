// The one toast list of the window, oldest first.
import { reactive, markRaw } from 'vue'
import { newId, errorText } from '../utils.js'

export const toasts = reactive([])

// A toast shows at most this much: the end of a long text, where a failing
// command says why. Laying out megabytes of output in a toast stalls the page.
export const TOAST_TEXT_LIMIT = 400
// The whole text a toast offers on demand, its end beyond this.
export const TOAST_DETAIL_LIMIT = 256 * 1024

// The end of `text`: its last lines within `limit` characters, from the start
// of a line where one begins inside them, marked with an ellipsis when cut.
export function lastLines(text, limit = TOAST_TEXT_LIMIT) {
  const trimmed = text.trimEnd()
  if (trimmed.length <= limit) return trimmed
  const end = trimmed.slice(-limit)
  const lineStart = end.indexOf('\n')
  return `…${lineStart !== -1 && lineStart < end.length - 1 ? end.slice(lineStart + 1) : end}`
}

export const boundedDetail = (text) => (text.length > TOAST_DETAIL_LIMIT ? text.slice(-TOAST_DETAIL_LIMIT) : text)

export function removeToast(id) {
  const index = toasts.findIndex((t) => t.id === id)
  if (index !== -1) toasts.splice(index, 1)
}

// `detail`: a longer text that the toast offers to show in full; `action`:
// { label, run }, a button on the toast. A null duration keeps the toast
// until it is removed.
export function pushToast(text, kind = 'info', duration = 4000, detail = null, action = null) {
  const id = newId()
  const all = String(text)
  const long = all.length > TOAST_TEXT_LIMIT
  const shown = long ? lastLines(all) : all
  const full = detail && detail.trimEnd() !== shown ? detail : long ? all : null
  const item = { id, kind, text: shown }
  // The detail is shown only on request: no reactive proxy over megabytes.
  if (full) item.detail = markRaw({ text: boundedDetail(full) })
  if (action) item.action = markRaw(action)
  toasts.push(item)
  if (duration !== null) setTimeout(() => removeToast(id), duration)
  return id
}

export const toast = {
  ok: (text) => pushToast(text, 'success', 4000),
  // A failed command's whole output (`output`) stays reachable from its toast.
  err: (error) => pushToast(errorText(error), 'error', 8000, typeof error?.output === 'string' ? error.output : null),
  info: (text) => pushToast(text, 'info', 4000),
  warn: (text) => pushToast(text, 'warn', 6000),
}
