import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import Cron from './Cron.vue'
import { CHANGED_MESSAGE } from './cronCommands.js'
import { toasts } from '../../stores/toasts.js'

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
