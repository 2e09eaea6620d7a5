// The profile form's values and the save input built from them. Typed secrets
// live only here and in the request that sends them.
import { PROFILE_COLORS } from './serverList.js'

export const SAVED_SECRET_PLACEHOLDER = '•••••••• (saved, leave blank to keep)'

export function initialForm(profile) {
  return {
    name: profile?.name ?? '',
    host: profile?.host ?? '',
    port: profile?.port ?? 22,
    username: profile?.username ?? 'root',
    group: profile?.group ?? '',
    authMethod: profile?.authMethod ?? 'password',
    keyPath: profile?.keyPath ?? '~/.ssh/id_ed25519',
    color: profile?.color ?? PROFILE_COLORS[0],
    password: '',
    passphrase: '',
    sudoPassword: '',
    removePassphrase: false,
    removeSudoPassword: false,
  }
}

// Why the port cannot be saved, or '' when it can. The core stores a port as
// a 16-bit whole number: 22.5 would pass a range check and fail there.
export function portProblem(port) {
  if (port === '' || port === null || port === undefined) return 'Enter a port from 1 to 65535.'
  if (!Number.isInteger(port) || port < 1 || port > 65535) return 'The port is a whole number from 1 to 65535.'
  return ''
}

export function formIsValid(form, profile) {
  if (!form.host.trim() || !form.username.trim()) return false
  if (portProblem(form.port)) return false
  if (form.authMethod === 'password' && !form.password && !profile?.hasPassword) return false
  if (form.authMethod === 'key' && !(form.keyPath ?? '').trim()) return false
  return true
}

// A typed text sets the secret, the empty text deletes it, undefined keeps it.
export function secretValue(typed, remove, stored) {
  if (typed) return typed
  if (remove && stored) return ''
  return undefined
}

// The secret of a method not chosen any more is deleted when one is stored.
const dropped = (stored) => (stored ? '' : undefined)

export function buildServerInput(form, profile) {
  const input = {
    id: profile?.id ?? null,
    name: form.name,
    host: form.host,
    port: form.port,
    username: form.username,
    authMethod: form.authMethod,
    keyPath: form.authMethod === 'key' ? form.keyPath : null,
    color: form.color,
    group: form.group,
    password:
      form.authMethod === 'password'
        ? secretValue(form.password, false, profile?.hasPassword)
        : dropped(profile?.hasPassword),
    passphrase:
      form.authMethod === 'key'
        ? secretValue(form.passphrase, form.removePassphrase, profile?.hasPassphrase)
        : dropped(profile?.hasPassphrase),
    sudoPassword: secretValue(form.sudoPassword, form.removeSudoPassword, profile?.hasSudoPassword),
  }
  for (const key of ['password', 'passphrase', 'sudoPassword']) {
    if (input[key] === undefined) delete input[key]
  }
  return input
}
