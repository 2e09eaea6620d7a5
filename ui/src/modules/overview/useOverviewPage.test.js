// The Overview's reads over a scripted session, without a DOM.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, ref } from 'vue'
import { deferred, fakeSession } from '../../testing/fakeSession.js'
import { readFixture } from '../../testing/fixtures.js'
import { toasts } from '../../stores/toasts.js'
import { vitalsCommand } from './vitals.js'
import { useOverviewPage } from './useOverviewPage.js'

const VITALS = readFixture(import.meta.url, 'vitals-root.txt')

let scope
let session
const shown = ref(true)
function opened(answer = VITALS, status = 'connected') {
  session = fakeSession({ username: 'root' })
  session.status = status
  session.answer(vitalsCommand, answer)
  scope = effectScope()
  return scope.run(() => useOverviewPage(session, { active: () => shown.value }))
}

beforeEach(() => {
  toasts.splice(0)
  shown.value = true
})
afterEach(() => scope?.stop())

describe('the Overview page', () => {
  it('reads on showing, once however often Refresh is pressed meanwhile, and fills the cards', async () => {
    const gate = deferred()
    const o = opened(() => gate.promise)
    expect(o.page.loading).toBe(true)
    o.refreshNow()
    o.refreshNow()
    gate.resolve(VITALS)
    await vi.waitUntil(() => o.vitals)
    expect(session.commands()).toEqual([String(vitalsCommand)])
    expect(o.disks.map((disk) => disk.mount)).toContain('/')
    expect(o.asked).toBe(false)
  })

  it('a failed read is the page banner, never a toast; the next read that answers takes it away', async () => {
    const o = opened({ code: 1, stderr: 'free: command not found' })
    await vi.waitUntil(() => o.page.error)
    expect(o.page.error).toMatch(/free: command not found/)
    expect(toasts).toEqual([])
    session.answer(vitalsCommand, VITALS)
    o.refreshNow()
    await vi.waitUntil(() => o.vitals)
    expect(o.page.error).toBe('')
  })

  it('reads nothing while hidden or not connected', async () => {
    shown.value = false
    opened()
    shown.value = true
    scope.stop()
    opened(VITALS, 'disconnected')
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(session.sent).toEqual([])
  })
})
