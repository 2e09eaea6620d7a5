import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { api } from './api.js'
import { tabStore } from './stores/tabs.js'
import { toasts } from './stores/toasts.js'
import App from './App.vue'

vi.mock('./api.js', () => ({
  api: {
    serversList: vi.fn(),
    connect: vi.fn(),
    exec: vi.fn(),
    disconnect: vi.fn(),
    cancelJob: vi.fn(),
    localTermOpen: vi.fn(() => new Promise(() => {})),
    localTermWrite: vi.fn(() => Promise.resolve(null)),
    localTermResize: vi.fn(() => Promise.resolve(null)),
    localTermClose: vi.fn(() => Promise.resolve(null)),
  },
}))
vi.mock('./bridge.js', () => ({
  plugin: vi.fn(() => Promise.resolve()),
  listen: vi.fn(() => Promise.resolve(() => {})),
}))

const web = {
  id: 'p1',
  name: 'web-1',
  host: '10.0.0.5',
  port: 22,
  username: 'root',
  authMethod: 'password',
  group: null,
}
let wrapper

beforeEach(() => {
  vi.clearAllMocks()
  toasts.splice(0)
  Object.assign(tabStore, { servers: [], tabs: [], activeId: null, loaded: false })
  api.serversList.mockResolvedValue([web])
  api.connect.mockReturnValue(new Promise(() => {}))
})
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

function press(key, options = {}) {
  const event = new KeyboardEvent('keydown', { key, ctrlKey: true, bubbles: true, cancelable: true, ...options })
  window.dispatchEvent(event)
  return event
}
const pageShown = (selector) => {
  const page = wrapper.find(selector).element.closest('.app-page')
  return page.style.display !== 'none'
}

describe('App', () => {
  it('loads the server list on mount', async () => {
    wrapper = mount(App, { attachTo: document.body })
    await flushPromises()
    expect(tabStore.loaded).toBe(true)
    expect(wrapper.find('.home-name').text()).toBe('web-1')
  })

  it('shows a failed load as an error toast', async () => {
    api.serversList.mockRejectedValue('Could not read servers.json')
    wrapper = mount(App, { attachTo: document.body })
    await flushPromises()
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([['error', 'Could not read servers.json']])
  })

  it('drives the tabs from the keyboard and keeps hidden pages mounted', async () => {
    wrapper = mount(App, { attachTo: document.body })
    await flushPromises()
    await wrapper.find('.home-row').trigger('dblclick')
    // The workspace loads on its first use.
    await vi.waitFor(() => expect(wrapper.find('.workspace').exists()).toBe(true), { timeout: 15000 })
    expect(pageShown('.workspace')).toBe(true)
    expect(pageShown('.home')).toBe(false)

    const opened = press('T', { shiftKey: true })
    await flushPromises()
    expect(opened.defaultPrevented).toBe(true)
    expect(tabStore.tabs.map((t) => t.title)).toEqual(['web-1', 'Local'])

    press('Tab')
    await flushPromises()
    expect(tabStore.activeId).toBe(null)
    expect([pageShown('.home'), pageShown('.workspace')]).toEqual([true, false])

    press('Tab', { shiftKey: true })
    expect(tabStore.activeId).toBe(tabStore.tabs[1].id)
    press('t')
    expect(tabStore.activeId).toBe(null)

    const ignored = press('k')
    expect(ignored.defaultPrevented).toBe(false)
  })

  it('Ctrl+W closes the active tab, and stops listening once unmounted', async () => {
    wrapper = mount(App, { attachTo: document.body })
    await flushPromises()
    press('T', { shiftKey: true })
    press('w')
    await flushPromises()
    expect(tabStore.tabs).toHaveLength(0)
    wrapper.unmount()
    wrapper = null
    press('T', { shiftKey: true })
    expect(tabStore.tabs).toHaveLength(0)
  })
})
