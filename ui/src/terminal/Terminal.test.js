import { describe, it, expect, beforeEach, afterEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, reactive, nextTick } from 'vue'
import Terminal from './Terminal.vue'
import { HIGHLIGHT_KEY } from './highlightSetting.js'

// The emulator is left out: a stand-in shows the props each view gets.
const XTermStub = defineComponent({
  name: 'XTerm',
  props: { connId: String, visible: Boolean, command: String, highlight: Boolean },
  emits: ['exit', 'title'],
  setup(props) {
    return () => h('div', { class: 'xterm-stub', 'data-props': JSON.stringify(props) })
  },
})

let wrapper
const mountPage = (props) => {
  wrapper = mount(Terminal, { props, global: { stubs: { XTerm: XTermStub } } })
  return wrapper
}
const tabs = () => wrapper.findAll('[role="tab"]')
const tabTitles = () => tabs().map((t) => t.text())
const activeTitle = () =>
  tabs()
    .find((t) => t.attributes('aria-selected') === 'true')
    ?.text() ?? ''
const views = () => wrapper.findAllComponents(XTermStub)

beforeEach(() => localStorage.clear())
afterEach(() => wrapper?.unmount())

describe('Terminal page', () => {
  it('opens one shell when it becomes active and gives each view its props', async () => {
    const session = reactive({ connId: 'c1', pendingTerminals: [] })
    mountPage({ session, active: false })
    expect(tabs()).toHaveLength(0)
    expect(wrapper.text()).toContain('No terminals open')
    await wrapper.setProps({ active: true })
    expect(tabTitles()).toEqual(['Shell 1'])
    expect(views()[0].props()).toMatchObject({ connId: 'c1', visible: true, command: null, highlight: true })
    await wrapper.setProps({ active: false })
    expect(views()[0].props('visible')).toBe(false)
  })

  it('a page created by a request opens only the requested tab; later requests add active tabs', async () => {
    const session = reactive({
      connId: 'c1',
      pendingTerminals: [{ title: 'logs: web', command: 'docker logs -f web' }],
    })
    mountPage({ session, active: true })
    expect(tabTitles()).toEqual(['logs: web'])
    expect(views()[0].props('command')).toBe('docker logs -f web')
    session.pendingTerminals.push({ title: 'psql', command: 'psql' })
    await nextTick()
    expect(tabTitles()).toEqual(['logs: web', 'psql'])
    expect(activeTitle()).toBe('psql')
    expect(session.pendingTerminals).toEqual([])
  })

  it('closes with the close button without activating, by middle button, and shows the empty state', async () => {
    mountPage({ active: true })
    await wrapper.find('.terminal-new').trigger('click')
    await wrapper.find('.terminal-new').trigger('click')
    expect(activeTitle()).toBe('Shell 3')
    await wrapper.find('[aria-label="Close Shell 1"]').trigger('click')
    expect(tabTitles()).toEqual(['Shell 2', 'Shell 3'])
    expect(activeTitle()).toBe('Shell 3')
    await tabs()[1].trigger('mousedown', { button: 1 })
    expect(activeTitle()).toBe('Shell 2')
    await wrapper.find('[aria-label="Close Shell 2"]').trigger('click')
    expect(tabs()).toHaveLength(0)
    expect(wrapper.text()).toContain('No terminals open')
    await wrapper.find('.terminal-empty .btn').trigger('click')
    expect(tabTitles()).toEqual(['Shell 4'])
  })

  it('a local page gives no connId; an ended tab says so in its tooltip', async () => {
    mountPage({ active: true })
    expect(views()[0].props('connId')).toBe('')
    views()[0].vm.$emit('exit')
    await nextTick()
    expect(tabs()[0].attributes('title')).toBe('Shell 1 (ended)')
    expect(tabs()[0].classes()).toContain('ended')
  })

  it('keeps the highlight switch in local storage', async () => {
    localStorage.setItem(HIGHLIGHT_KEY, '0')
    mountPage({ active: true })
    const button = wrapper.find('.terminal-highlight')
    expect(button.attributes('aria-pressed')).toBe('false')
    expect(button.find('.terminal-highlight-state').text()).toBe('Off')
    expect(views()[0].props('highlight')).toBe(false)
    await button.trigger('click')
    expect(localStorage.getItem(HIGHLIGHT_KEY)).toBe('1')
    expect(views()[0].props('highlight')).toBe(true)
    expect(button.attributes('aria-pressed')).toBe('true')
    expect(button.find('.terminal-highlight-state').text()).toBe('On')
  })
})
