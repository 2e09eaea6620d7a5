// The updates dialog's state and verbs over a scripted session, without a DOM.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { deferred, fakeSession } from '../../testing/fakeSession.js'
import { readFixture } from '../../testing/fixtures.js'
import { toasts } from '../../stores/toasts.js'
import { INDEX_MAX_AGE_MS, REBOOT_CHECK_COMMAND, listUpdatesCmd, upgradeCmd } from './updates.js'
import { useUpdatesDialog } from './useUpdatesDialog.js'

const LISTING = readFixture(import.meta.url, 'apt-upgradable.txt')
const ONE = 'libc6/bookworm 2.36-9+deb12u9 amd64 [upgradable from: 2.36-9+deb12u8]\n'
const texts = (kind) => toasts.filter((t) => t.kind === kind).map((t) => t.text)
let scope
let session
async function opened(status = {}) {
  scope = effectScope()
  const dialog = scope.run(() => useUpdatesDialog(session, { tools: new Set(), ...status }))
  await vi.waitUntil(() => dialog.page.loaded || dialog.page.error)
  return dialog
}

beforeEach(() => {
  toasts.splice(0)
  session = fakeSession({ username: 'me', pkg: 'apt' })
})
afterEach(() => scope?.stop())

describe('reading the pending updates', () => {
  it.each([
    ['an index older than a day is refreshed first', Date.now() - INDEX_MAX_AGE_MS - 60000, true],
    ['a fresh index is read as it is', Date.now() - 60000, false],
    ['an index never refreshed is read as it is', null, false],
  ])('%s', async (_case, updatesCheckedAt, refresh) => {
    session.answer(listUpdatesCmd('apt', refresh), LISTING)
    const d = await opened({ updatesCheckedAt })
    expect(session.sent).toEqual([{ command: String(listUpdatesCmd('apt', refresh)), sudo: true, via: 'exec' }])
    expect(d.list.length).toBeGreaterThan(0)
  })

  it('without sudo rights the list is read as the user; a refresh that needs them fails on the dialog', async () => {
    session.answer(/apt/, (_command, { sudo }) => (sudo ? { code: 1, stderr: 'sudo: a password is required' } : ONE))
    const d = await opened()
    expect(d.page.error).toBe('')
    expect(d.list.map((entry) => entry.name)).toEqual(['libc6'])
    await d.checkNow()
    expect(d.page.error).toMatch(/a password is required/)
    expect(toasts).toEqual([])
    expect(session.sent.at(-1)).toMatchObject({ command: String(listUpdatesCmd('apt', true)), sudo: true })
  })
})

describe('installing', () => {
  it('shows the job while it runs, then reads the list again and notes a reboot the upgrade asks for', async () => {
    session.answer(listUpdatesCmd('apt', false), ONE)
    const d = await opened()
    const gate = deferred()
    session.answer(upgradeCmd('apt', false), () => gate.promise)
    session.answer(REBOOT_CHECK_COMMAND, 'yes\n')
    const installing = d.install(false)
    await vi.waitUntil(() => d.job)
    expect([d.job.title, d.jobRunning]).toEqual(['Upgrade all packages', true])
    // A second start while it runs is ignored.
    expect(await d.install(true)).toMatchObject({ skipped: true })
    session.answer(listUpdatesCmd('apt', false), '')
    gate.resolve('Setting up libc6 ...\n')
    await installing
    expect(texts('success')).toEqual(['Updates installed'])
    expect([d.jobRunning, d.rebootRequired, d.list]).toEqual([false, true, []])
    expect(session.sent.filter((entry) => entry.via === 'job').map((entry) => entry.command)).toEqual([
      String(upgradeCmd('apt', false)),
    ])
  })

  it('a failed upgrade is an error toast and its output stays', async () => {
    session.answer(listUpdatesCmd('apt', false), ONE)
    session.answer(upgradeCmd('apt', false), { code: 100, stdout: 'E: Could not get lock /var/lib/dpkg/lock\n' })
    session.answer(REBOOT_CHECK_COMMAND, '')
    const d = await opened()
    await d.install(false)
    expect(texts('error')).toEqual(['The upgrade failed; see the output'])
    expect(d.job.output).toContain('Could not get lock')
    expect(d.rebootRequired).toBe(false)
  })
})
