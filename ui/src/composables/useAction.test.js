import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { createApp, h } from 'vue'
import { useAction, installErrorHandlers, SKIPPED, STILL_RUNNING_MS, STILL_RUNNING_TEXT } from './useAction.js'
import { toasts } from '../stores/toasts.js'
import { confirmDialog, dialogs, settleDialog } from '../stores/dialogs.js'
import { api } from '../api.js'
import { ServerSession } from '../session/ServerSession.js'
import { deferred } from '../testing/fakeSession.js'

vi.mock('../api.js', () => ({ api: { exec: vi.fn(), cancelJob: vi.fn(), isConnected: vi.fn() } }))

describe('useAction', () => {
  beforeEach(() => toasts.splice(0))

  it('runs one action at a time and marks it busy while it runs', async () => {
    const action = useAction()
    const gate = deferred()
    let calls = 0
    const first = action.run(
      () => {
        calls++
        return gate.promise
      },
      { name: 'save', success: 'Saved' },
    )
    expect(action.busy.value).toBe(true)
    expect(action.isRunning('save')).toBe(true)
    // A double click or a second Enter while the first runs.
    expect(await action.run(() => calls++)).toBe(SKIPPED)
    gate.resolve(7)
    expect(await first).toEqual({ ok: true, value: 7 })
    expect(calls).toBe(1)
    expect(action.busy.value).toBe(false)
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([['success', 'Saved']])
  })

  it('shows a failure as an error toast and frees the runner', async () => {
    const action = useAction()
    const result = await action.run(async () => {
      throw new Error('Invalid timezone')
    })
    expect(result.ok).toBe(false)
    expect(action.busy.value).toBe(false)
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([['error', 'Invalid timezone']])
    expect((await action.run(() => 'again')).ok).toBe(true)
  })

  it('leaves a quiet failure to the caller and a cancel as information', async () => {
    const action = useAction()
    await action.run(() => Promise.reject('boom'), { quiet: true })
    await action.run(() => Promise.reject('Cancelled'))
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([['info', 'Cancelled']])
  })

  it('wraps a handler so its arguments pass through', async () => {
    const action = useAction()
    const seen = []
    const onSave = action.wrap((a, b) => seen.push([a, b]))
    await onSave(1, 2)
    expect(seen).toEqual([[1, 2]])
  })
})

// A server that never answers: each command waits until job_cancel names its
// jobId, as the core then answers.
describe('an action that does not settle', () => {
  let waiting
  beforeEach(() => {
    vi.useFakeTimers()
    toasts.splice(0)
    waiting = new Map()
    api.exec.mockImplementation(
      (_connId, cmd, _sudo, jobId) => new Promise((_resolve, reject) => waiting.set(jobId, { cmd, reject })),
    )
    api.cancelJob.mockImplementation(async (jobId) => {
      waiting.get(jobId)?.reject('Cancelled')
      waiting.delete(jobId)
      return null
    })
  })
  afterEach(() => vi.useRealTimers())

  it('says it still runs after a while and its Cancel stops its own commands on the server', async () => {
    const session = new ServerSession({ id: 'p', name: 'web-1' })
    session.status = 'connected'
    // A probe of another page, started before the action: not the action's.
    const probe = session.run('cat /proc/loadavg').catch((error) => error)
    const other = new ServerSession({ id: 'q', name: 'db-1' })
    other.status = 'connected'
    const action = useAction({ session })
    const result = action.run(async () => {
      await session.run('systemctl restart nginx')
    })
    // Another tab's command, started while the action runs: not the action's either.
    const backup = other.run('pg_dumpall').catch((error) => error)
    await vi.advanceTimersByTimeAsync(STILL_RUNNING_MS - 100)
    expect(action.slow.value).toBe(false)
    expect(toasts).toEqual([])

    await vi.advanceTimersByTimeAsync(200)
    expect(action.slow.value).toBe(true)
    expect(action.busy.value).toBe(true)
    const [notice] = toasts
    expect(notice.text).toBe(STILL_RUNNING_TEXT)
    expect(notice.action.label).toBe('Cancel')
    // Still there long after an ordinary toast would have gone.
    await vi.advanceTimersByTimeAsync(60000)
    expect(toasts).toHaveLength(1)

    notice.action.run()
    expect(await result).toEqual({ ok: false, error: 'Cancelled' })
    const cancelled = api.cancelJob.mock.calls.map(([jobId]) => jobId)
    expect(cancelled).toHaveLength(1)
    expect([...waiting.values()].map((entry) => entry.cmd)).toEqual(['cat /proc/loadavg', 'pg_dumpall'])
    expect(action.busy.value).toBe(false)
    expect(action.slow.value).toBe(false)
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([['info', 'Cancelled']])
    for (const entry of waiting.values()) entry.reject('done')
    expect(await probe).toBe('done')
    expect(await backup).toBe('done')
  })

  it('counts no time while its own question waits for the user', async () => {
    // A question of another page, open before the action: it pauses nothing.
    const elsewhere = confirmDialog('Delete the user?', '')
    const action = useAction()
    const result = action.run(async () => {
      if (!(await confirmDialog('Restart nginx?', ''))) return
      await new Promise((resolve) => setTimeout(resolve, STILL_RUNNING_MS * 3))
    })
    await vi.advanceTimersByTimeAsync(STILL_RUNNING_MS * 4)
    expect(action.slow.value).toBe(false)
    expect(toasts).toEqual([])

    // Answered: the work then takes long, and the clock runs from the answer.
    settleDialog(dialogs.at(-1).id, {})
    await vi.advanceTimersByTimeAsync(STILL_RUNNING_MS - 100)
    expect(toasts).toEqual([])
    await vi.advanceTimersByTimeAsync(200)
    expect(action.slow.value).toBe(true)
    expect(toasts.map((t) => t.text)).toEqual([STILL_RUNNING_TEXT])
    await vi.advanceTimersByTimeAsync(STILL_RUNNING_MS * 3)
    expect((await result).ok).toBe(true)
    expect(toasts).toEqual([])

    // With no question of its own, the question left open elsewhere pauses nothing.
    const slowOne = action.run(() => new Promise((resolve) => setTimeout(resolve, STILL_RUNNING_MS * 2)))
    await vi.advanceTimersByTimeAsync(STILL_RUNNING_MS + 100)
    expect(action.slow.value).toBe(true)
    await vi.advanceTimersByTimeAsync(STILL_RUNNING_MS)
    await slowOne
    settleDialog(dialogs[0].id, null)
    expect(await elsewhere).toBe(false)
  })

  it('says nothing when it settles in time', async () => {
    const action = useAction()
    const result = action.run(() => new Promise((resolve) => setTimeout(resolve, STILL_RUNNING_MS - 1000)))
    await vi.advanceTimersByTimeAsync(STILL_RUNNING_MS * 2)
    expect((await result).ok).toBe(true)
    expect(toasts).toEqual([])
  })
})

describe('installErrorHandlers', () => {
  beforeEach(() => toasts.splice(0))

  it('turns errors thrown in components and unawaited rejections into toasts', async () => {
    const target = new EventTarget()
    const app = createApp({
      render: () => h('div'),
      mounted() {
        throw new Error('thrown in mounted')
      },
    })
    installErrorHandlers(app, target)
    const quiet = console.error
    console.error = () => {}
    try {
      app.mount(document.createElement('div'))
      const event = new Event('unhandledrejection')
      event.reason = new Error('nobody awaited this')
      target.dispatchEvent(event)
    } finally {
      console.error = quiet
      app.unmount()
    }
    expect(toasts.map((t) => t.text)).toEqual(['thrown in mounted', 'nobody awaited this'])
  })
})
