import { describe, it, expect } from 'vitest'
import { mount } from '@vue/test-utils'
import LogText from './LogText.vue'
import { BLOCK_SIZE } from './logView.js'

const E = '\x1b'
const coloured = (wrapper) => wrapper.findAll('.log-text span[class]').map((s) => [s.classes().join(' '), s.text()])

describe('LogText', () => {
  it('renders highlighted segments as spans and the rest as plain text', () => {
    const wrapper = mount(LogText, { props: { text: `${E}[32mActive${E}[0m: failed since 10:00:01` } })
    expect(coloured(wrapper).filter(([c]) => c !== 'placeholder')).toEqual([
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

  it('renders a very long output as plain text', () => {
    const text = 'error 10.0.0.1 /var/log '.repeat(20000)
    const wrapper = mount(LogText, { props: { text } })
    expect(wrapper.findAll('.log-text span[class^="hl-"]')).toHaveLength(0)
    expect(wrapper.find('.log-text').element.textContent).toBe(text)
  })
})

describe('a growing log', () => {
  const chunksOf = (text, size) =>
    Array.from({ length: Math.ceil(text.length / size) }, (_, i) => text.slice(0, (i + 1) * size))

  it('draws the same as the whole text at once, chunk boundaries anywhere', async () => {
    const text = `${E}[31mfatal: one${E}[0m\nok 12%\r 47%\r100% done\n${E}[1;33mwarn${E}[0m /etc/hosts 10.0.0.1\nlast line`
    const whole = mount(LogText, { props: { text } }).html()
    for (const size of [1, 3, 7, 16]) {
      const growing = mount(LogText, { props: { text: '' } })
      for (const part of chunksOf(text, size)) await growing.setProps({ text: part })
      expect(growing.html(), `chunks of ${size}`).toBe(whole)
    }
  })

  it('keeps what it has drawn and adds only the new lines', async () => {
    const wrapper = mount(LogText, { props: { text: 'first line\n' } })
    const first = wrapper.find('.log-text span span').element.firstChild
    await wrapper.setProps({ text: 'first line\nsecond line\n' })
    expect(wrapper.find('.log-text span span').element.firstChild).toBe(first)
    expect(wrapper.element.textContent).toBe('first line\nsecond line\n')
  })

  it('lets a carriage return overwrite the unfinished line of an earlier chunk', async () => {
    const wrapper = mount(LogText, { props: { text: 'done\n 12%' } })
    await wrapper.setProps({ text: 'done\n 12%\r 80%' })
    expect(wrapper.text()).toBe('done\n 80%')
  })

  // A log keeping its tail, as a task's record does: each step adds `add`
  // and keeps the last `keep` characters.
  it.each([
    ['short lines, cut inside a block', 'y\n', 3000, 40000],
    ['long lines, cut inside a line', `${'x'.repeat(199)}\n`, 20000, 50000],
    ['lines longer than a block', `${'z'.repeat(BLOCK_SIZE + 5)}\n`, 7000, 45000],
    ['the whole log cut away', 'w\n', 60000, 50000],
    ['an unfinished line carried across the cut', 'abc', 4000, 30000],
  ])('keeps its tail without drawing it afresh: %s', async (_what, line, add, keep) => {
    const wrapper = mount(LogText, { props: { text: '' } })
    const blocks = () => [...wrapper.element.querySelectorAll('.log-block')]
    // The next `add` characters of `line` repeated without end.
    const more = (step) => {
      const from = (step * add) % line.length
      return line.repeat(Math.ceil((from + add) / line.length)).slice(from, from + add)
    }
    let output = ''
    for (let step = 0; step < 12; step++) {
      const grown = output + more(step)
      const cut = Math.max(0, grown.length - keep)
      // Blocks wholly inside what is kept stay as they are.
      let start = 0
      const kept = []
      for (const block of blocks()) {
        if (start >= cut) kept.push(block)
        start += block.textContent.length
      }
      output = grown.slice(cut)
      await wrapper.setProps({ text: output })
      expect(wrapper.element.textContent).toBe(output)
      for (const block of kept) expect(wrapper.element.contains(block)).toBe(true)
      for (const block of blocks().slice(0, -1))
        expect(block.textContent.length).toBeLessThan(BLOCK_SIZE + 2 * line.length)
    }
    if (line.endsWith('\n')) expect(blocks().length).toBeGreaterThan(1)
    expect(blocks().length).toBeLessThanOrEqual(Math.ceil(keep / BLOCK_SIZE) + 2)
  })

  it('starts afresh when the text is not the old one grown (a log cut to its tail)', async () => {
    const wrapper = mount(LogText, { props: { text: 'aaa\nbbb\n' } })
    await wrapper.setProps({ text: 'bbb\nccc\n' })
    expect(wrapper.element.textContent).toBe('bbb\nccc\n')
  })
})
