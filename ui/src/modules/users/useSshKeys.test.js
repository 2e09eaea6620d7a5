// The keys dialog's state and verbs over a scripted session, without a DOM.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { fakeSession } from '../../testing/fakeSession.js'
import { dialogs, settleDialog } from '../../stores/dialogs.js'
import { toasts } from '../../stores/toasts.js'
import { LAST_KEY_WARNING, contentHash, ownWriteCommand, readKeysCommand } from './authorizedKeys.js'
import { useSshKeys } from './useSshKeys.js'

const ED = 'AAAAC3NzaC1lZDI1NTE5AAAAIGhB6y1R0i5tr9uXXjA5nLSB8sKjP9l7bB3S2TbXlMhV'
// One key on two lines, with and without from=, and a comment line.
const FILE = `# by hand\nfrom="10.0.0.0/8" ssh-ed25519 ${ED} laptop\nssh-ed25519 ${ED} laptop\n`
const me = { name: 'me', home: '/home/me' }

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
let scope
let session
async function opened(text = FILE) {
  session = fakeSession({ username: 'me' })
  session.answer(readKeysCommand('me', '/home/me', { own: true }), `${await contentHash(text)}\n${text}`)
  scope = effectScope()
  const keys = scope.run(() => useSshKeys(session, me))
  await vi.waitUntil(() => keys.page.loaded)
  return keys
}

beforeEach(() => {
  toasts.splice(0)
  dialogs.splice(0).forEach((d) => d.resolve(null))
})
afterEach(() => scope?.stop())

describe('removing a key of the own account', () => {
  it('warns that it is the last key though it stands on two lines, and asks once', async () => {
    const k = await opened()
    expect(k.keys).toHaveLength(2)
    const first = k.remove(k.keys[0])
    const second = k.remove(k.keys[1])
    await flush()
    expect(dialogs).toHaveLength(1)
    expect(dialogs[0].message.split('\n\n')).toEqual([expect.stringContaining('SHA256:'), LAST_KEY_WARNING])
    expect(await second).toMatchObject({ skipped: true })
    settleDialog(dialogs[0].id, null)
    expect(await first).toMatchObject({ declined: true })
    expect(session.files).toEqual([])
  })

  it('writes the file without every line of that key, as the login user, then reads it again', async () => {
    const k = await opened()
    const expected = await contentHash(FILE)
    session.answer(ownWriteCommand('/home/me', '/private/1-0', { expected }), () => {
      session.answer(readKeysCommand('me', '/home/me', { own: true }), `${expected}\n# by hand\n`)
      return ''
    })
    const removing = k.remove(k.keys[0])
    await flush()
    settleDialog(dialogs[0].id, {})
    expect(await removing).toMatchObject({ ok: true, value: 2 })
    expect(session.files).toEqual([['# by hand\n']])
    expect(session.sent.filter((entry) => entry.sudo)).toEqual([])
    expect(toasts.map((t) => t.text)).toEqual(['Key removed (2 lines of it)'])
    expect(k.keys).toEqual([])
  })

  it('says nothing of a last key while another key remains', async () => {
    const other = 'AAAAC3NzaC1lZDI1NTE5AAAAIBvH1kRwU0QhTqAlW0l8wR8m7H3nK4zZ5C7y4iP8Yh0x'
    const k = await opened(`${FILE}ssh-ed25519 ${other} desk\n`)
    const removing = k.remove(k.keys[0])
    await flush()
    expect(dialogs[0].message).not.toContain(LAST_KEY_WARNING)
    settleDialog(dialogs[0].id, null)
    await removing
  })
})
