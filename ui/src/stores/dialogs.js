// The one dialog queue of the window, oldest first. Every request resolves once:
// with the field values when confirmed, with null when cancelled.
import { reactive } from 'vue'
import { newId } from '../utils.js'

export const dialogs = reactive([])

// A request belongs to a tab (its `owner`): the tab shown when it was made,
// unless it names another. It is shown only while that tab is.
let currentOwner = () => null
export function useDialogOwner(owner) {
  currentOwner = owner
}

export function openDialog(request) {
  return new Promise((resolve) => {
    dialogs.push({ ...request, owner: request.owner ?? currentOwner(), id: newId(), resolve })
  })
}

// A tab that closes takes its questions with it, answered as cancelled.
export function cancelDialogsOf(owner) {
  for (const request of dialogs.filter((d) => d.owner === owner)) settleDialog(request.id, null)
}

export function settleDialog(id, result) {
  const index = dialogs.findIndex((d) => d.id === id)
  if (index === -1) return
  const [request] = dialogs.splice(index, 1)
  request.resolve(result)
}

export async function confirmDialog(title, message, options = {}) {
  const result = await openDialog({ ...options, title, message })
  return result !== null
}

export async function promptDialog(title, label, initial = '', options = {}) {
  const result = await openDialog({
    title,
    message: options.message,
    confirmText: options.confirmText,
    fields: [{ key: 'v', label, value: initial ?? '', required: true, placeholder: options.placeholder }],
  })
  return result === null ? null : String(result.v ?? '')
}

export function formDialog(title, fields, options = {}) {
  return openDialog({ ...options, title, fields })
}

export function initialValues(fields = []) {
  const values = {}
  for (const field of fields) {
    if (field.value !== undefined) values[field.key] = field.value
    else values[field.key] = field.type === 'checkbox' ? false : ''
  }
  return values
}

export function valuesAreValid(fields = [], values) {
  return fields.every((f) => !f.required || String(values[f.key] ?? '').trim() !== '')
}
