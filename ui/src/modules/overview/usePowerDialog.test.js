// The power dialog's verbs over a scripted session, without a DOM.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { fakeSession } from '../../testing/fakeSession.js'
import { toasts } from '../../stores/toasts.js'
import { bootIdCmd, cancelShutdownCmd, powerScript } from './power.js'
import { usePowerDialog } from './usePowerDialog.js'

const texts = (kind) => toasts.filter((t) => t.kind === kind).map((t) => t.text)

let scope
let session
let ends
function opened(status = null) {
  session = fakeSession({ username: 'me' })
  session.profile.name = 'web-1'
  session.answer(bootIdCmd, 'b00t\n')
  ends = { done: vi.fn(), close: vi.fn() }
  scope = effectScope()
  return scope.run(() => usePowerDialog(session, status, ends))
}
const sentScripts = () => session.sent.filter((entry) => entry.sudo).map((entry) => entry.command)

beforeEach(() => toasts.splice(0))
afterEach(() => scope?.stop())

describe('the power dialog', () => {
  it('powers off only once the server name is typed', async () => {
    const d = opened()
    d.kind = 'poweroff'
    d.delay = 15
    for (const typed of ['', 'web', ' web-1x']) {
      d.typed = typed
      expect(d.allowed).toBe(false)
      expect(await d.submit()).toMatchObject({ declined: true })
    }
    expect(session.sent).toEqual([])

    d.typed = ' web-1 '
    session.answer(powerScript('poweroff', 15), '')
    await d.submit()
    expect(sentScripts()).toEqual([String(powerScript('poweroff', 15))])
    expect(texts('success')).toEqual(['Shutdown scheduled in 15 min. Logged-in users are warned.'])
    expect(ends.done).toHaveBeenCalledTimes(1)
  })

  it('a refused script is an error toast and the dialog stays open', async () => {
    const d = opened()
    d.delay = 5
    session.answer(powerScript('reboot', 5), { code: 1, stderr: 'Failed to set wall message' })
    expect(await d.submit()).toMatchObject({ ok: false })
    expect(texts('error')).toEqual([expect.stringContaining('Failed to set wall message')])
    expect([ends.done, ends.close].map((end) => end.mock.calls.length)).toEqual([0, 0])
  })

  it('cancels a scheduled shutdown and closes with the status read again', async () => {
    const d = opened({ scheduled: { mode: 'reboot', at: Date.now() * 1000 } })
    expect(d.scheduled.mode).toBe('reboot')
    session.answer(cancelShutdownCmd, '')
    await d.cancelScheduled()
    expect(sentScripts()).toEqual([String(cancelShutdownCmd)])
    expect(texts('success')).toEqual(['Scheduled shutdown cancelled'])
    expect(ends.done).toHaveBeenCalledTimes(1)
  })
})
