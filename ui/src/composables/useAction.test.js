import { describe, it, expect, beforeEach } from 'vitest'
import { createApp, h } from 'vue'
import { useAction, installErrorHandlers, SKIPPED } from './useAction.js'
import { toasts } from '../stores/toasts.js'

const deferred = () => {
  let resolve, reject
  const promise = new Promise((ok, fail) => ((resolve = ok), (reject = fail)))
  return { promise, resolve, reject }
}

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
