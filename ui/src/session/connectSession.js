// Connects a server tab, turning an unknown or changed host key into a question.
import { api } from '../api.js'
import { errorText } from '../utils.js'
import { confirmDialog } from '../stores/dialogs.js'
import { toast } from '../stores/toasts.js'

export function hostKeyProblem(text) {
  const unknown = /UNKNOWN_HOST_KEY:(\S+)/.exec(text)
  const mismatch = /HOST_KEY_MISMATCH:(\S+)/.exec(text)
  if (!unknown && !mismatch) return null
  return { changed: Boolean(mismatch), fingerprint: (unknown ?? mismatch)[1] }
}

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
  return problem.changed
    ? `The host key of ${where} is not the one trusted before. Its fingerprint is now ${problem.fingerprint}.`
    : `The host key of ${where} is not trusted yet. Its fingerprint is ${problem.fingerprint}.`
}

function askToTrust(session, { changed, fingerprint }) {
  const profile = session.profile
  const owner = session.id
  if (changed) {
    return confirmDialog(
      'Host key changed!',
      `WARNING: The host key for ${profile.host} has changed. This could mean someone is intercepting the connection, or the server was reinstalled.\n\n` +
        `New fingerprint:\n${fingerprint}\n\nOnly continue if you expected this change.`,
      { danger: true, confirmText: 'Replace key & connect', owner },
    )
  }
  return confirmDialog(
    'Unknown host',
    `The authenticity of ${profile.host}:${profile.port} can't be established.\n\nFingerprint:\n${fingerprint}\n\nTrust this host and continue?`,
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
