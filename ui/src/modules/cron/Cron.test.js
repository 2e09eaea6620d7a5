import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import Cron from './Cron.vue'
import { CHANGED_MESSAGE } from './cronCommands.js'
import { toasts } from '../../stores/toasts.js'
import { dialogs, settleDialog } from '../../stores/dialogs.js'

// A session that answers the page's commands as a server with one crontab
// would, and records what the page installs.
function fakeSession(listing, { refuse = false } = {}) {
  const installed = []
  return {
    installed,
    profile: { username: 'me' },
    pkg: 'apt',
    isRhel: false,
    serviceStatusSnippet: () => "printf 'active|enabled'",
    run: async (command) => {
      const text = String(command)
      if (text.startsWith('command -v crontab')) return 'yes\n+0100 CET Europe/Berlin\nactive|enabled\nme\nroot\n'
      if (text.includes('cmp -s')) {
        if (refuse) throw new Error(CHANGED_MESSAGE)
        return ''
      }
      return ''
    },
    sudo: async () => '',
    exec: async () => ({ code: 0, stdout: listing, stderr: '' }),
    withTempFiles: async (contents, fn) => {
      installed.push(contents)
      return fn(contents.map((_, i) => `/private/${i}`))
    },
  }
}

describe('the Cron page', () => {
  it('lists the jobs with their next runs, and a toggle installs the change against the listing shown', async () => {
    const listing = '# Nightly\n0 3 * * * /backup\n'
    const session = fakeSession(listing)
    const page = mount(Cron, { props: { session, active: true } })
    await flushPromises()
    expect(page.text()).toContain('Nightly')
    expect(page.text()).toContain('Daily at 03:00')
    expect(page.text()).toMatch(/(today|\d{4}-\d\d-\d\d) 03:00/)
    expect(page.text()).toContain('Server time zone: CET')

    await page.find('input[type=checkbox]').trigger('change')
    await flushPromises()
    expect(session.installed).toEqual([['# Nightly\n# 0 3 * * * /backup\n', listing]])
    expect(page.find('input[type=checkbox]').element.checked).toBe(false)
    page.unmount()
  })

  it('keeps what it showed when the server refuses a stale save', async () => {
    const session = fakeSession('0 3 * * * /backup\n', { refuse: true })
    const page = mount(Cron, { props: { session, active: true } })
    await flushPromises()
    await page.find('input[type=checkbox]').trigger('change')
    await flushPromises()
    expect(page.find('input[type=checkbox]').element.checked).toBe(true)
    expect(toasts.at(-1)).toMatchObject({ kind: 'error', text: CHANGED_MESSAGE })
    page.unmount()
  })
})

describe('next runs on the Cron page', () => {
  it('follow the clock while the page is shown, in the table and in the editor', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    try {
      // 09:30 in Berlin (UTC+1 in winter).
      vi.setSystemTime(new Date('2026-01-15T08:30:10Z'))
      const page = mount(Cron, { props: { session: fakeSession('0 * * * * /hourly\n'), active: true } })
      await flushPromises()
      const nextRun = () => page.text()
      expect(nextRun()).toContain('today 10:00')
      await page.find('button[aria-label="Edit"]').trigger('click')
      expect(document.querySelector('.cron-next').textContent).toContain(
        'Next runs: today 10:00, today 11:00, today 12:00',
      )

      vi.advanceTimersByTime(3 * 60 * 60_000 + 10 * 60_000) // 12:40
      await flushPromises()
      expect(nextRun()).toContain('today 13:00')
      expect(document.querySelector('.cron-next').textContent).toContain(
        'Next runs: today 13:00, today 14:00, today 15:00',
      )

      // Hidden, the page stops following; shown again, it catches up at once.
      await page.setProps({ active: false })
      vi.advanceTimersByTime(60 * 60_000)
      await flushPromises()
      expect(nextRun()).toContain('today 13:00')
      await page.setProps({ active: true })
      await flushPromises()
      expect(nextRun()).toContain('today 14:00')
      page.unmount()
      expect(vi.getTimerCount()).toBe(0)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('starting things on the Cron page', () => {
  it('runs a job once on a double click, with the variables set above it', async () => {
    const session = fakeSession('PATH=/opt/bin:/usr/bin\nMAILTO="ops@example.org"\n0 * * * * /hourly\nLATER=1\n')
    const jobs = []
    session.job = async (title, command) => {
      jobs.push(String(command))
      return { status: 'success' }
    }
    const page = mount(Cron, { props: { session, active: true } })
    await flushPromises()
    const run = page.find('button[aria-label="Run now"]')
    await run.trigger('click')
    await run.trigger('click')
    expect(dialogs).toHaveLength(1)
    settleDialog(dialogs[0].id, {})
    await flushPromises()
    expect(jobs).toHaveLength(1)
    expect(jobs[0]).toContain("'PATH=/opt/bin:/usr/bin' 'MAILTO=ops@example.org' 'LOGNAME=me' /bin/sh -c")
    expect(jobs[0]).not.toContain('LATER')
    page.unmount()
  })
})
