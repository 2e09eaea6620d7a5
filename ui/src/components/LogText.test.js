import { describe, it, expect } from 'vitest'
import { mount } from '@vue/test-utils'
import LogText from './LogText.vue'

describe('LogText', () => {
  it('renders highlighted segments as spans and the rest as plain text', () => {
    const wrapper = mount(LogText, { props: { text: '\x1b[32mActive\x1b[0m: failed since 10:00:01' } })
    const spans = wrapper.findAll('.log-text > span').map((s) => [s.classes().join(' '), s.text()])
    expect(spans).toEqual([
      ['a32', 'Active'],
      ['hl-err', 'failed'],
      ['hl-time', '10:00:01'],
    ])
    expect(wrapper.text()).toBe('Active: failed since 10:00:01')
  })

  it('never turns server output into markup', () => {
    const hostile = '<img src=x onerror="alert(1)"><b>bold</b> &amp;'
    const wrapper = mount(LogText, { props: { text: hostile } })
    expect(wrapper.find('img').exists()).toBe(false)
    expect(wrapper.find('b').exists()).toBe(false)
    expect(wrapper.text()).toBe(hostile)
  })

  it('shows the placeholder when there is no text', () => {
    const wrapper = mount(LogText, { props: { text: '', placeholder: 'No output' } })
    expect(wrapper.find('.placeholder').text()).toBe('No output')
  })

  it('renders a very long output as one text node', () => {
    const text = 'error 10.0.0.1 /var/log '.repeat(20000)
    const wrapper = mount(LogText, { props: { text } })
    const root = wrapper.find('.log-text').element
    const filled = [...root.childNodes].filter((n) => n.textContent !== '')
    expect(filled).toHaveLength(1)
    expect(filled[0].nodeType).toBe(Node.TEXT_NODE)
    expect(root.textContent).toBe(text)
  })
})
