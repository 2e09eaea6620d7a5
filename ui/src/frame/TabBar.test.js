import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { reactive } from 'vue'
import { plugin } from '../bridge.js'
import { ServerSession } from '../session/ServerSession.js'
import { tabStore } from '../stores/tabs.js'
import { dialogs } from '../stores/dialogs.js'
import TabBar from './TabBar.vue'
import { updater } from './updater.js'

vi.mock('../api.js', () => ({ api: { disconnect: vi.fn(() => Promise.resolve()), cancelJob: vi.fn() } }))
vi.mock('../bridge.js', () => ({ plugin: vi.fn(() => Promise.resolve()) }))

let wrapper
let web
beforeEach(() => {
  vi.clearAllMocks()
  web = reactive(
    new ServerSession({ id: 'p1', name: 'web-1', host: '10.0.0.5', port: 22, username: 'ann', color: null }),
  )
  Object.assign(tabStore, { servers: [], tabs: [web, { kind: 'local', id: 'l1', title: 'Local' }], activeId: null })
  wrapper = mount(TabBar)
})
afterEach(() => wrapper.unmount())

const tabs = () => wrapper.findAll('[role="tab"]')

describe('TabBar', () => {
  it('shows one tab per open tab with its tooltip and marker', async () => {
    expect(tabs().map((t) => [t.text(), t.attributes('title')])).toEqual([
      ['web-1', 'ann@10.0.0.5'],
      ['Local', 'Terminal on this computer'],
    ])
    expect(tabs()[0].attributes('style')).toContain('--tab-color: #6fa0f0')
    web.status = 'connecting'
    await flushPromises()
    expect(tabs()[0].find('.spinner').exists()).toBe(true)
  })

  it.each([
    ['error', '.tabbar-down', 'Not connected'],
    ['disconnected', '.tabbar-down', 'Not connected'],
    ['connected', '.tabbar-busy', 'Tasks running'],
  ])('a %s tab with a running task shows %s', async (status, selector, title) => {
    web.status = status
    web.jobs.push({ id: 'j', status: 'running' })
    await flushPromises()
    expect(tabs()[0].find(selector).attributes('title')).toBe(title)
    expect(tabs()[0].classes('down')).toBe(status !== 'connected')
  })

  it('marks a tab whose question waits while another is shown', async () => {
    const asking = () => tabs()[0].find('.tabbar-asking')
    web.status = 'error'
    dialogs.push({ id: 'q', owner: web.id, title: 'Unknown host', resolve: () => {} })
    await flushPromises()
    expect(asking().attributes('title')).toBe('A question is waiting')
    // The mark takes the place of the red dot; a question of another tab is not this one's.
    expect(tabs()[0].find('.tabbar-down').exists()).toBe(false)
    expect(tabs()[1].find('.tabbar-asking').exists()).toBe(false)
    // Shown, the tab shows the question itself.
    tabStore.activeId = web.id
    await flushPromises()
    expect(asking().exists()).toBe(false)
    tabStore.activeId = null
    dialogs.splice(0)
    await flushPromises()
    expect(asking().exists()).toBe(false)
  })

  it('a click activates, the server button shows the list, the close button closes without activating', async () => {
    await tabs()[1].trigger('click')
    expect(tabStore.activeId).toBe('l1')
    expect(tabs()[1].attributes('aria-selected')).toBe('true')
    await wrapper.find('[aria-label="Servers"]').trigger('click')
    expect(tabStore.activeId).toBe(null)
    await tabs()[0].find('[aria-label="Close tab"]').trigger('click')
    await flushPromises()
    expect(tabStore.tabs.map((t) => t.id)).toEqual(['l1'])
    expect(tabStore.activeId).toBe(null)
  })

  it('a middle press closes a tab', async () => {
    const press = new MouseEvent('mousedown', { button: 1, bubbles: true, cancelable: true })
    tabs()[1].element.dispatchEvent(press)
    await flushPromises()
    expect(tabStore.tabs.map((t) => t.id)).toEqual([web.id])
    expect(press.defaultPrevented).toBe(true)
  })

  it('a press on empty bar space drags the window; on a tab or button it does not', async () => {
    await wrapper.find('.tabbar-strip').trigger('mousedown', { button: 0 })
    await wrapper.find('.tabbar').trigger('mousedown', { button: 0 })
    expect(plugin).toHaveBeenCalledTimes(2)
    expect(plugin).toHaveBeenCalledWith('window:startDragging')
    await tabs()[0].trigger('mousedown', { button: 0 })
    await wrapper.find('[aria-label="New local terminal"]').trigger('mousedown', { button: 0 })
    await wrapper.find('.tabbar').trigger('mousedown', { button: 2 })
    expect(plugin).toHaveBeenCalledTimes(2)
  })

  it('the local terminal button opens a local tab', async () => {
    expect(wrapper.find('[aria-label="New local terminal"]').attributes('title')).toBe(
      'New local terminal (Ctrl+Shift+T)',
    )
    await wrapper.find('[aria-label="New local terminal"]').trigger('click')
    expect(tabStore.tabs.map((t) => t.title)).toEqual(['web-1', 'Local', 'Local 2'])
  })

  it('shows the Update button only while an update is known; it opens the dialog', async () => {
    expect(wrapper.find('.tabbar-update').exists()).toBe(false)
    updater.update = { version: '0.2.0' }
    await flushPromises()
    const button = wrapper.find('.tabbar-update')
    expect([button.text(), button.attributes('title')]).toEqual([
      'Update',
      'Tolvanrik 0.2.0 is available. Click to update.',
    ])
    await button.trigger('click')
    expect(updater.open).toBe(true)
    updater.update = null
    await flushPromises()
    expect(wrapper.find('.tabbar-update').exists()).toBe(false)
    updater.open = false
  })
})
