import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick, ref } from 'vue'
import { usePage } from './usePage.js'
import { useService } from './useService.js'
import { deferred, fakeSession } from '../testing/fakeSession.js'
import { sh } from '../shell.js'
import { toasts } from '../stores/toasts.js'
import { dialogs, settleDialog } from '../stores/dialogs.js'

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
const shownToasts = () => toasts.map((t) => [t.kind, t.text])
const LIST = sh`ls /srv`

beforeEach(() => {
  toasts.splice(0)
  dialogs.splice(0).forEach((d) => d.resolve(null))
})

describe('a page load', () => {
  it('runs on the first show only, and a failure is the banner until a load works', async () => {
    const active = ref(false)
    let reads = 0
    let fail = true
    const page = usePage({
      active,
      load: async () => {
        reads++
        if (fail) throw new Error('Permission denied')
      },
    })
    await flush()
    expect(reads).toBe(0)
    active.value = true
    await nextTick()
    expect(page.loading).toBe(true)
    await flush()
    expect(page).toMatchObject({ loading: false, loaded: false, error: 'Permission denied' })
    expect(toasts).toHaveLength(0)

    active.value = false
    await nextTick()
    active.value = true
    await nextTick()
    await flush()
    // A page shown again after a failed first read tries again.
    expect(reads).toBe(2)

    fail = false
    await page.refresh()
    expect(page).toMatchObject({ loaded: true, error: '' })
    active.value = false
    await nextTick()
    active.value = true
    await flush()
    expect(reads).toBe(3)
  })

  it('never shows an older read last: a refresh during a load reads again after it', async () => {
    const answers = [deferred(), deferred()]
    const shown = []
    let call = 0
    const page = usePage({
      active: false,
      load: async () => shown.push(await answers[call++].promise),
    })
    const first = page.refresh()
    const second = page.refresh()
    answers[0].resolve('old')
    await flush()
    expect(call).toBe(2)
    expect(page.loading).toBe(true)
    answers[1].resolve('new')
    await Promise.all([first, second])
    expect(shown).toEqual(['old', 'new'])
    expect(page.loading).toBe(false)
  })

  it('runs a part of the page under the same state', async () => {
    const page = usePage({ active: false })
    await page.refresh(async () => {
      throw new Error('no crontab access')
    })
    expect(page.error).toBe('no crontab access')
  })
})

describe('a page change', () => {
  it('asks inside the change: a second click while the question is open asks nothing', async () => {
    let reads = 0
    const page = usePage({ active: false, load: async () => reads++ })
    const { confirmDialog } = await import('../stores/dialogs.js')
    let runs = 0
    const remove = () =>
      page.change(
        'delete',
        async () => {
          if (!(await confirmDialog('Delete?', ''))) return false
          runs++
          return 'gone'
        },
        { success: (value) => `Deleted: ${value}` },
      )
    const first = remove()
    expect(page.busy).toBe(true)
    expect(page.isRunning('delete')).toBe(true)
    expect((await remove()).skipped).toBe(true)
    expect(dialogs).toHaveLength(1)
    settleDialog(dialogs[0].id, {})
    expect(await first).toEqual({ ok: true, value: 'gone' })
    expect(runs).toBe(1)
    expect(reads).toBe(1)
    expect(shownToasts()).toEqual([['success', 'Deleted: gone']])

    // Declined: no toast, no read.
    const declined = remove()
    await flush()
    settleDialog(dialogs[0].id, null)
    expect(await declined).toMatchObject({ ok: false, declined: true })
    expect(reads).toBe(1)
    expect(toasts).toHaveLength(1)
  })

  it('toasts a failure and leaves the banner to loads; reload: false keeps the page as it is', async () => {
    let reads = 0
    const page = usePage({ active: false, load: async () => reads++ })
    const result = await page.change('save', async () => {
      throw new Error('disk full')
    })
    expect(result.ok).toBe(false)
    expect(page.error).toBe('')
    expect(shownToasts()).toEqual([['error', 'disk full']])
    expect(page.busy).toBe(false)
    await page.change('toggle', async () => 'done', { reload: false })
    expect(reads).toBe(0)
  })
})

describe('a page job', () => {
  it.each([
    [{ code: 0 }, true, [['success', 'Cache cleared']]],
    [{ code: 3 }, false, [['warn', 'Clear cache failed with exit code 3']]],
    [new Error('Cancelled'), false, [['info', 'Cancelled']]],
  ])('answers and toasts by the exit (%o)', async (answer, ok, expected) => {
    const session = fakeSession().answer(LIST, answer)
    let reads = 0
    const page = usePage({ session, active: false, load: async () => reads++ })
    const result = await page.job('clear', () => ({ title: 'Clear cache', command: LIST, success: 'Cache cleared' }))
    expect(result.ok).toBe(ok)
    expect(shownToasts()).toEqual(expected)
    expect(session.sent).toEqual([{ command: String(LIST), sudo: true, via: 'job', title: 'Clear cache' }])
    expect(reads).toBe(1)
  })

  it('installs after the question, and not when the check finds a problem', async () => {
    const session = fakeSession()
    const plan = { name: 'cron', command: session.installCmd(['cron']) }
    session.answer(plan.command, 'installed')
    let reads = 0
    const page = usePage({ session, active: false, load: async () => reads++ })

    const refused = await page.install({ ...plan, check: async () => 'No package "cron" is available' })
    expect(refused.declined).toBe(true)
    expect(dialogs).toHaveLength(0)
    expect(shownToasts()).toEqual([['warn', 'No package "cron" is available']])

    const installing = page.install(plan)
    await flush()
    expect(dialogs[0]).toMatchObject({
      title: 'Install cron?',
      message: 'The "cron" package will be installed and its service started.',
    })
    settleDialog(dialogs[0].id, {})
    expect((await installing).ok).toBe(true)
    expect(session.sent.map((s) => [s.title, s.sudo])).toEqual([['Install cron', true]])
    expect(session.commands()).toEqual([String(plan.command)])
    expect(reads).toBe(1)
  })
})

describe('a service on a page', () => {
  it('runs each verb with sudo through the page, its confirmation inside', async () => {
    const session = fakeSession({ systemd: true })
    session.answer(/^systemctl /, '')
    let reads = 0
    const page = usePage({ session, active: false, load: async () => reads++ })
    const asked = []
    const service = useService(page, {
      session,
      name: () => 'ssh.service',
      label: () => 'SSH',
      logs: () => sh`journalctl -u ssh`,
      confirm: async (verb, unit) => {
        asked.push(`${verb} ${unit}`)
        return verb !== 'stop'
      },
    })
    expect((await service.run('stop')).declined).toBe(true)
    expect(session.sent).toHaveLength(0)
    await service.run('restart')
    expect(asked).toEqual(['stop ssh.service', 'restart ssh.service'])
    expect(session.sent).toEqual([{ command: "systemctl restart 'ssh.service'", sudo: true, via: 'exec' }])
    expect(shownToasts()).toEqual([['success', 'SSH: Restart done']])
    expect(reads).toBe(1)

    session.answer(sh`journalctl -u ssh`, 'log line')
    service.showLogs()
    expect(page.viewer.title).toBe('SSH logs')
    expect(await page.viewer.load()).toBe('log line')
  })
})
