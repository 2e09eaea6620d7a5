// The cleanup dialog's state and verbs over a scripted session, without a DOM.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { fakeSession } from '../../testing/fakeSession.js'
import { toasts } from '../../stores/toasts.js'
import { cleanupProbe, cleanupScript } from './cleanup.js'
import { useCleanupDialog } from './useCleanupDialog.js'

const PROBE =
  'pkgcache=1048576\njournal=0\nrotated=2048\ntmp=500\ncrash=0\nautoremove=2\nautoremovePkgs=a b \nfree=123456\n'
const texts = (kind) => toasts.filter((t) => t.kind === kind).map((t) => t.text)

let scope
let session
async function opened(probe = PROBE) {
  session = fakeSession({ username: 'me', pkg: 'apt' })
  session.answer(cleanupProbe, probe)
  scope = effectScope()
  const dialog = scope.run(() => useCleanupDialog(session))
  await vi.waitUntil(() => dialog.page.loaded || dialog.page.error)
  return dialog
}

beforeEach(() => toasts.splice(0))
afterEach(() => scope?.stop())

describe('the cleanup dialog', () => {
  it('measures on opening and offers the items with something to free, their size in the button', async () => {
    const d = await opened()
    expect(session.sent).toEqual([{ command: String(cleanupProbe), sudo: true, via: 'exec' }])
    expect(d.free).toBe(123456)
    // The empty journal and crash folder are not chosen; old temporary files never are by default.
    expect([...d.chosen]).toEqual(['pkgcache', 'autoremove', 'rotated'])
    expect(d.cleanText).toBe('Clean up ~1.0 MB')
    d.toggle('pkgcache', false)
    d.toggle('autoremove', false)
    d.toggle('rotated', false)
    expect(d.cleanText).toBe('Clean up')
  })

  it('a probe that fails is said on the dialog, not as a toast', async () => {
    const d = await opened({ code: 1, stderr: 'sudo: a password is required' })
    expect(d.page.error).toMatch(/a password is required/)
    expect([d.items, toasts]).toEqual([null, []])
  })

  it('runs the chosen items only, in a job shown in the dialog, and says what was freed', async () => {
    const d = await opened()
    d.toggle('autoremove', false)
    const picked = d.items.filter((item) => ['pkgcache', 'rotated'].includes(item.id))
    session.answer(cleanupScript(picked), '==> Package cache\n\nFreed on /: 12 MiB\n')
    const cleaning = d.clean()
    expect(await d.clean()).toMatchObject({ skipped: true })
    await cleaning
    expect(session.sent.filter((entry) => entry.via === 'job')).toEqual([
      { command: String(cleanupScript(picked)), sudo: true, via: 'job', title: 'Disk cleanup' },
    ])
    expect([d.job.status, d.jobRunning]).toEqual(['success', false])
    expect(texts('success')).toEqual(['Freed on /: 12 MiB'])
  })

  it('a failed cleanup is an error toast and its output stays', async () => {
    const d = await opened()
    session.answer(() => true, { code: 1, stdout: 'rm: cannot remove' })
    await d.clean()
    expect(texts('error')).toEqual(['Cleanup failed; see the output'])
    expect(d.job.output).toBe('rm: cannot remove')
  })
})
