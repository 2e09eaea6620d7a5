import { describe, it, expect, vi, beforeEach } from 'vitest'
import { reactive } from 'vue'
import { api } from '../api.js'
import { dialogs, settleDialog } from '../stores/dialogs.js'
import { toasts } from '../stores/toasts.js'
import { ServerSession } from './ServerSession.js'
import { connectSession, hostKeyProblem } from './connectSession.js'

vi.mock('../api.js', () => ({
  api: { connect: vi.fn(), disconnect: vi.fn(), exec: vi.fn(), hostTrust: vi.fn() },
}))

const profile = { id: 'p1', name: 'web-1', host: 'web.example.org', port: 2222, username: 'root' }
const info = { isRoot: true, home: '/root', fingerprint: 'SHA256:new' }
const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
let session

beforeEach(() => {
  vi.clearAllMocks()
  dialogs.splice(0)
  toasts.splice(0)
  api.exec.mockResolvedValue({ code: 0, stdout: '', stderr: '' })
  api.hostTrust.mockResolvedValue(null)
  session = reactive(new ServerSession(profile))
})

async function question() {
  await flush()
  expect(dialogs).toHaveLength(1)
  return dialogs[0]
}

describe('hostKeyProblem', () => {
  it.each([
    [
      'UNKNOWN_HOST_KEY:SHA256:abc+/d (ED25519 key)',
      { changed: false, fingerprint: 'SHA256:abc+/d', keyType: 'ED25519' },
    ],
    ['HOST_KEY_MISMATCH:SHA256:r (RSA key)', { changed: true, fingerprint: 'SHA256:r', keyType: 'RSA' }],
    ['UNKNOWN_HOST_KEY:SHA256:abc+/d', { changed: false, fingerprint: 'SHA256:abc+/d', keyType: '' }],
    [
      'Error: HOST_KEY_MISMATCH:SHA256:zz9 (stored key differs)',
      { changed: true, fingerprint: 'SHA256:zz9', keyType: '' },
    ],
    [
      'HOST_KEY_MISMATCH:SHA256:m (RSA key) UNKNOWN_HOST_KEY:SHA256:u (ECDSA key)',
      { changed: true, fingerprint: 'SHA256:u', keyType: 'ECDSA' },
    ],
    ['Connection refused', null],
    ['UNKNOWN_HOST_KEY: ', null],
  ])('%j', (text, problem) => expect(hostKeyProblem(text)).toEqual(problem))
})

describe('connectSession', () => {
  it('an unknown key asks; trusting stores it and connects', async () => {
    api.connect.mockRejectedValueOnce('UNKNOWN_HOST_KEY:SHA256:new (ED25519 key)').mockResolvedValueOnce(info)
    const done = connectSession(session)
    const ask = await question()
    // The tab knows while the question waits.
    expect(session.hostKeyQuestion).toEqual({ changed: false, fingerprint: 'SHA256:new', keyType: 'ED25519' })
    expect(ask.owner).toBe(session.id)
    expect(ask).toMatchObject({
      title: 'Unknown host',
      message:
        "The authenticity of web.example.org:2222 can't be established.\n\nED25519 key fingerprint:\nSHA256:new\n\nTrust this host and continue?",
      confirmText: 'Trust & connect',
    })
    expect(ask.danger).toBeFalsy()
    settleDialog(ask.id, {})
    await done
    expect(api.hostTrust).toHaveBeenCalledWith('p1', 'SHA256:new')
    expect(session.status).toBe('connected')
    expect(session.hostKeyQuestion).toBe(null)
    expect(toasts).toHaveLength(0)
  })

  it('a changed key asks with a dangerous button', async () => {
    api.connect.mockRejectedValueOnce('HOST_KEY_MISMATCH:SHA256:other (RSA key)').mockResolvedValueOnce(info)
    const done = connectSession(session)
    const ask = await question()
    expect(ask).toMatchObject({
      title: 'Host key changed!',
      message:
        'WARNING: The host key for web.example.org has changed. This could mean someone is intercepting the connection, or the server was reinstalled.\n\n' +
        'New RSA key fingerprint:\nSHA256:other\n\nOnly continue if you expected this change.',
      danger: true,
      confirmText: 'Replace key & connect',
    })
    settleDialog(ask.id, {})
    await done
    expect(api.hostTrust).toHaveBeenCalledWith('p1', 'SHA256:other')
    expect(session.status).toBe('connected')
  })

  it('declining leaves the tab with "Host key not trusted"', async () => {
    api.connect.mockRejectedValue('UNKNOWN_HOST_KEY:SHA256:new')
    const done = connectSession(session)
    settleDialog((await question()).id, null)
    await done
    expect([session.status, session.error]).toEqual(['error', 'Host key not trusted'])
    expect(api.hostTrust).not.toHaveBeenCalled()
  })

  it('any other failure is told in a toast and not retried', async () => {
    api.connect.mockRejectedValue('Authentication failed')
    await connectSession(session)
    expect(api.connect).toHaveBeenCalledTimes(1)
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([
      [
        'error',
        `web-1: Authentication failed. The server did not accept the password for ${session.profile.username}.`,
      ],
    ])
    expect([session.status, session.error]).toEqual(['error', 'Authentication failed'])
  })

  it('a failure to trust the key is passed on', async () => {
    api.connect.mockRejectedValue('UNKNOWN_HOST_KEY:SHA256:new')
    api.hostTrust.mockRejectedValue('Could not write known_hosts.json')
    const done = connectSession(session)
    settleDialog((await question()).id, {})
    await expect(done).rejects.toBe('Could not write known_hosts.json')
  })
})

describe('a tab closed while it connects', () => {
  it('ends quietly when the connect fails after the close', async () => {
    let fail
    api.connect.mockReturnValueOnce(new Promise((_, reject) => (fail = reject)))
    const done = connectSession(session)
    session.closed = true
    fail('Connection refused')
    await done
    expect([toasts.length, dialogs.length]).toEqual([0, 0])
  })

  it('takes back its question and stores no trust', async () => {
    api.connect.mockRejectedValueOnce('UNKNOWN_HOST_KEY:SHA256:new')
    const done = connectSession(session)
    const ask = await question()
    expect(ask.owner).toBe(session.id)
    session.closed = true
    settleDialog(ask.id, {})
    await done
    expect(api.hostTrust).not.toHaveBeenCalled()
    expect(api.connect).toHaveBeenCalledTimes(1)
  })
})
