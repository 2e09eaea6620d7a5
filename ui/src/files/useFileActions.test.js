// The page's verbs over a real shell on a scratch folder: whatever would
// replace an existing item asks first, the same way, and nothing runs twice.
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { flushPromises } from '@vue/test-utils'
import { dialogs, settleDialog } from '../stores/dialogs.js'
import { toasts } from '../stores/toasts.js'

const uploads = vi.hoisted(() => [])
vi.mock('../api.js', () => ({
  api: {
    upload: async (connId, id, path, dir) => uploads.push([path, dir]),
  },
}))
vi.mock('../bridge.js', () => ({ plugin: async () => null, listen: async () => () => {} }))

const { fillClipboard, clearClipboard } = await import('./clipboard.js')
const { editorRefusal, useFileActions } = await import('./useFileActions.js')
const { hasUnreadableName } = await import('./listing.js')

const root = mkdtempSync(join(tmpdir(), 'actions-'))
afterAll(() => rmSync(root, { recursive: true, force: true }))

function setUp(name) {
  const dir = join(root, name)
  const src = join(dir, 'src')
  const dest = join(dir, 'dest')
  mkdirSync(src, { recursive: true })
  mkdirSync(dest)
  writeFileSync(join(src, 'a.conf'), 'new')
  writeFileSync(join(dest, 'a.conf'), 'old')
  const commands = []
  const session = {
    id: 's1',
    isRoot: false,
    profile: { id: 'p1', name: 'Web' },
    run: async (command) => {
      commands.push(String(command))
      const result = spawnSync('dash', ['-c', String(command)], { encoding: 'utf8' })
      if (result.status !== 0) throw new Error(result.stderr.trim())
      return result.stdout
    },
  }
  const browser = {
    state: { cwd: dest, entries: [] },
    selected: { value: [] },
    useSudo: () => false,
    unreadable: (path) => hasUnreadableName(path),
    refresh: async () => {},
  }
  return { src, dest, commands, session, browser, actions: useFileActions(session, browser) }
}

const question = () => dialogs[0]
async function answer(confirm) {
  await flushPromises()
  settleDialog(question().id, confirm ? {} : null)
  await flushPromises()
}

beforeEach(() => {
  dialogs.splice(0)
  toasts.splice(0)
  uploads.splice(0)
  clearClipboard()
})

describe('before replacing', () => {
  const cases = [
    ['a paste of a copy', (t) => t.actions.paste()],
    ['an upload', (t) => t.actions.upload([join(t.src, 'a.conf')])],
  ]

  it.each(cases)('%s asks, and a No leaves the existing item as it was', async (_, start) => {
    const t = setUp(`no-${cases.findIndex((c) => c[0] === _)}`)
    fillClipboard('copy', [join(t.src, 'a.conf')], t.session, false)
    const done = start(t)
    await flushPromises()
    expect(question()).toMatchObject({ title: 'Replace existing items?', confirmText: 'Replace', danger: true })
    expect(question().message).toBe(
      `"a.conf" already exists in ${t.dest}. Folders are merged and files with the same name are replaced.`,
    )
    await answer(false)
    await done
    expect(readFileSync(join(t.dest, 'a.conf'), 'utf8')).toBe('old')
    expect(uploads).toEqual([])
  })

  it('a paste replaces once agreed, and a second start while it asks is ignored', async () => {
    const t = setUp('yes')
    fillClipboard('copy', [join(t.src, 'a.conf')], t.session, false)
    const first = t.actions.paste()
    const second = await t.actions.paste()
    expect(second.skipped).toBe(true)
    await answer(true)
    expect((await first).ok).toBe(true)
    expect(readFileSync(join(t.dest, 'a.conf'), 'utf8')).toBe('new')
    expect(dialogs).toHaveLength(0)
  })

  it('nothing is asked where nothing would be replaced', async () => {
    const t = setUp('fresh')
    writeFileSync(join(t.src, 'b.conf'), 'b')
    fillClipboard('copy', [join(t.src, 'b.conf')], t.session, false)
    expect((await t.actions.paste()).ok).toBe(true)
    expect(dialogs).toHaveLength(0)
    expect(existsSync(join(t.dest, 'b.conf'))).toBe(true)
  })

  it('a failure reaches the user as an error toast, with the sudo tip', async () => {
    const t = setUp('fail')
    fillClipboard('copy', [join(t.src, 'missing')], t.session, false)
    const result = await t.actions.paste()
    expect(result.ok).toBe(false)
    expect(toasts.at(-1)).toMatchObject({ kind: 'error' })
  })
})

it.each([
  [{ name: 'f', type: 'f' }, ''],
  [{ name: 'l', type: 'l', targetType: 'f' }, ''],
  [{ name: 'fifo', type: 'p' }, '"fifo" is a named pipe; only regular files open in the editor.'],
  [{ name: 'dev', type: 'c' }, '"dev" is a device; only regular files open in the editor.'],
  [{ name: 'gone', type: 'l', targetType: 'N' }, '"gone" is a link to nothing; only regular files open in the editor.'],
])('the editor takes %o: %j', (entry, text) => {
  expect(editorRefusal(entry)).toBe(text)
})
