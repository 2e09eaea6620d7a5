import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { nextTick } from 'vue'
import { api } from '../api.js'
import { tabStore } from '../stores/tabs.js'
import { dialogs, settleDialog } from '../stores/dialogs.js'
import { toasts } from '../stores/toasts.js'
import Home from './Home.vue'

vi.mock('../api.js', () => ({
  api: { serversList: vi.fn(), serversDelete: vi.fn(), connect: vi.fn(), exec: vi.fn() },
}))

const profile = (id, name, group = null, more = {}) => ({
  id,
  name,
  host: `${name}.lan`,
  port: 22,
  username: 'root',
  authMethod: 'password',
  keyPath: null,
  color: null,
  group,
  hasPassword: true,
  hasPassphrase: false,
  hasSudoPassword: false,
  ...more,
})
const servers = [
  profile('1', 'web', 'Prod'),
  profile('2', 'db', null, { port: 2222, authMethod: 'key' }),
  profile('3', 'ci', 'Dev'),
]

let wrapper
beforeEach(() => {
  vi.clearAllMocks()
  dialogs.splice(0)
  toasts.splice(0)
  Object.assign(tabStore, { servers: [...servers], tabs: [], activeId: null, loaded: true })
  api.connect.mockReturnValue(new Promise(() => {}))
})
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

const rows = () => wrapper.findAll('.home-row').map((r) => r.find('.home-name').text())
const headings = () => wrapper.findAll('.home-group-heading').map((h) => h.text())

describe('Home', () => {
  it('lists the groups with their counts and each address', () => {
    wrapper = mount(Home)
    expect(headings()).toEqual(['Dev 1', 'Prod 1', 'Other servers 1'])
    expect(rows()).toEqual(['ci', 'web', 'db'])
    expect(wrapper.findAll('.home-address').map((a) => a.text())).toEqual([
      'root@ci.lan',
      'root@web.lan',
      'root@db.lan:2222',
    ])
    expect(wrapper.findAll('.home-method').map((a) => a.text())).toEqual(['Password', 'Password', 'SSH key'])
    expect(wrapper.find('.home-heading .hint').text()).toBe('3 saved. Double-click a server to connect.')
  })

  it('filters and says when nothing matches', async () => {
    wrapper = mount(Home)
    const input = wrapper.find('input[aria-label="Filter servers"]')
    await input.setValue('PROD')
    expect(rows()).toEqual(['web'])
    await input.setValue('zzz')
    expect(rows()).toEqual([])
    expect(wrapper.find('.home-no-match').text()).toBe('No servers match “zzz”.')
  })

  it('shows the empty box once loaded without profiles, and no filter', () => {
    tabStore.servers = []
    wrapper = mount(Home)
    expect(wrapper.find('.home-empty h2').text()).toBe('No servers saved')
    expect(wrapper.find('input[aria-label="Filter servers"]').exists()).toBe(false)
    expect(wrapper.find('.home-heading .hint').exists()).toBe(false)
  })

  it('a double click opens one tab; the row then shows it as open', async () => {
    wrapper = mount(Home)
    const row = () => wrapper.findAll('.home-row')[1]
    await row().trigger('dblclick')
    await row().trigger('dblclick')
    expect(tabStore.tabs).toHaveLength(1)
    expect(api.connect).toHaveBeenCalledTimes(1)
    expect(row().find('.home-open').text()).toBe('Open')
    expect(row().find('.home-actions .btn.sm:not(.icon)').text()).toBe('Show tab')
    expect(wrapper.find('.home-heading .hint').text()).toBe('3 saved, 1 open. Double-click a server to connect.')
  })

  // A failed login must not read as an open, working tab.
  it.each([
    ['connecting', 'Open', 'success'],
    ['connected', 'Open', 'success'],
    ['error', 'Failed', 'danger'],
    ['disconnected', 'Disconnected', 'warn'],
  ])('a tab that is %s shows as %s', async (status, text, dot) => {
    wrapper = mount(Home)
    const row = () => wrapper.findAll('.home-row')[1]
    await row().trigger('dblclick')
    tabStore.tabs[0].status = status
    await nextTick()
    expect(row().find('.home-open').text()).toBe(text)
    expect(row().find('.home-open .dot').classes()).toContain(dot)
  })

  it('deletes after a danger confirmation and reports a failure', async () => {
    wrapper = mount(Home)
    api.serversDelete.mockRejectedValue('Keychain error: locked')
    await wrapper.findAll('.home-row')[1].find('[aria-label="Delete server"]').trigger('click')
    expect(dialogs[0]).toMatchObject({
      title: 'Delete server?',
      message: 'Remove "web" and its saved credentials?',
      danger: true,
      confirmText: 'Delete',
    })
    settleDialog(dialogs[0].id, {})
    await flushPromises()
    expect(api.serversDelete).toHaveBeenCalledWith('1')
    expect(api.serversList).not.toHaveBeenCalled()
    expect(toasts.map((t) => t.text)).toEqual(['Keychain error: locked'])
  })
})
