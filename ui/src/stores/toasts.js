// The one toast list of the window, oldest first.
import { reactive } from 'vue'
import { newId, errorText } from '../utils.js'

export const toasts = reactive([])

export function removeToast(id) {
  const index = toasts.findIndex((t) => t.id === id)
  if (index !== -1) toasts.splice(index, 1)
}

export function pushToast(text, kind = 'info', duration = 4000) {
  const id = newId()
  toasts.push({ id, kind, text })
  setTimeout(() => removeToast(id), duration)
  return id
}

export const toast = {
  ok: (text) => pushToast(text, 'success', 4000),
  err: (error) => pushToast(errorText(error), 'error', 8000),
  info: (text) => pushToast(text, 'info', 4000),
  warn: (text) => pushToast(text, 'warn', 6000),
}
