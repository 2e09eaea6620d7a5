// Connects a server tab, turning an unknown or changed host key into a question.
import { api } from '../api.js'
import { errorText } from '../utils.js'
import { confirmDialog } from '../stores/dialogs.js'
import { toast } from '../stores/toasts.js'

// The core's code, the fingerprint, and the key's type after it in
// parentheses, as in "UNKNOWN_HOST_KEY:SHA256:… (ED25519 key)".
export function hostKeyProblem(text) {
  const unknown = /UNKNOWN_HOST_KEY:(\S+)(?: \(([A-Z0-9-]+) key\))?/.exec(text)
  const mismatch = /HOST_KEY_MISMATCH:(\S+)(?: \(([A-Z0-9-]+) key\))?/.exec(text)
  if (!unknown && !mismatch) return null
  const [, fingerprint, keyType] = unknown ?? mismatch
  return { changed: Boolean(mismatch), fingerprint, keyType: keyType ?? '' }
}

// "ED25519 key fingerprint" where the core named the type.
function fingerprintLabel(keyType) {
  return keyType ? `${keyType} key fingerprint` : 'fingerprint'
}

const capitalized = (text) => text[0].toUpperCase() + text.slice(1)

// Which login the server refused, said in words of the profile's method.
export function refusedLoginText(profile) {
  const user = profile.username
  if (profile.authMethod === 'key')
    return `The server did not accept the SSH key${profile.keyPath ? ` ${profile.keyPath}` : ''} for ${user}.`
  if (profile.authMethod === 'agent') return `The server accepted none of the SSH agent's keys for ${user}.`
  return `The server did not accept the password for ${user}.`
}

// What the tab says in place of the core's "UNKNOWN_HOST_KEY:…" and
// "HOST_KEY_MISMATCH:…" codes, and of a refused login; any other text stands
// as it is.
export function connectErrorText(text, profile) {
  if (text === 'Authentication failed') return `Authentication failed. ${refusedLoginText(profile)}`
  const problem = hostKeyProblem(text ?? '')
  if (!problem) return text
  const where = `${profile.host}:${profile.port}`
  const its = `Its ${fingerprintLabel(problem.keyType)}`
  return problem.changed
    ? `The host key of ${where} is not the one trusted before. ${its} is now ${problem.fingerprint}.`
    : `The host key of ${where} is not trusted yet. ${its} is ${problem.fingerprint}.`
}

function askToTrust(session, { changed, fingerprint, keyType }) {
  const profile = session.profile
  const owner = session.id
  const label = fingerprintLabel(keyType)
  if (changed) {
    return confirmDialog(
      'Host key changed!',
      `WARNING: The host key for ${profile.host} has changed. This could mean someone is intercepting the connection, or the server was reinstalled.\n\n` +
        `New ${label}:\n${fingerprint}\n\nOnly continue if you expected this change.`,
      { danger: true, confirmText: 'Replace key & connect', owner },
    )
  }
  return confirmDialog(
    'Unknown host',
    `The authenticity of ${profile.host}:${profile.port} can't be established.\n\n${capitalized(label)}:\n${fingerprint}\n\nTrust this host and continue?`,
    { confirmText: 'Trust & connect', owner },
  )
}

// Settles once the tab is connected or the user has been told why not. Only a
// failure to store a trusted key is passed on. A tab closed on the way ends
// its flow quietly: no message, no question, no key stored.
export async function connectSession(session) {
  try {
    await session.connect()
    return
  } catch (error) {
    if (session.closed) return
    const text = errorText(error)
    const problem = hostKeyProblem(text)
    if (!problem) {
      toast.err(`${session.profile.name}: ${connectErrorText(text, session.profile)}`)
      return
    }
    // Marks the tab while the question waits, also when another tab is shown.
    session.hostKeyQuestion = problem
    let trusted
    try {
      trusted = await askToTrust(session, problem)
    } finally {
      session.hostKeyQuestion = null
    }
    if (session.closed) return
    if (!trusted) {
      session.status = 'error'
      session.error = 'Host key not trusted'
      return
    }
    await api.hostTrust(session.profile.id, problem.fingerprint)
  }
  if (session.closed) return
  await connectSession(session)
}
