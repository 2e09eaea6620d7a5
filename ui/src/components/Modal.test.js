import { describe, it, expect, afterEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { Brush } from 'lucide-vue-next'
import Modal from './Modal.vue'

const wrappers = []
function open(props = {}, slots = { default: '<p>Body</p>' }) {
  const wrapper = mount(Modal, { props: { title: 'Edit /etc/hosts', ...props }, slots, attachTo: document.body })
  wrappers.push(wrapper)
  return wrapper
}
afterEach(() => {
  wrappers.splice(0).forEach((w) => w.unmount())
  document.body.innerHTML = ''
})
const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))

describe('Modal', () => {
  it('is a labelled modal dialog at the end of the body', () => {
    open({ width: '820px', bodyClass: 'output-modal-body' })
    const dialog = document.body.lastElementChild.querySelector('[role="dialog"]')
    expect(dialog.getAttribute('aria-modal')).toBe('true')
    const title = document.getElementById(dialog.getAttribute('aria-labelledby'))
    expect(title.textContent).toBe('Edit /etc/hosts')
    expect(dialog.style.width).toBe('820px')
    expect(dialog.querySelector('.modal-body').classList.contains('output-modal-body')).toBe(true)
    expect(dialog.querySelector('.modal-close').getAttribute('aria-label')).toBe('Close')
    expect(dialog.querySelector('.modal-footer')).toBeNull()
  })

  it('shows the footer and the header slot only when given, and no header when headless', () => {
    open({}, { default: 'x', footer: '<button>OK</button>', 'header-extra': '<span class="extra">Running</span>' })
    expect(document.querySelector('.modal-footer').textContent).toBe('OK')
    expect(document.querySelector('.modal-header .extra')).not.toBeNull()
    open({ headless: true })
    expect(document.querySelectorAll('.modal-header')).toHaveLength(1)
  })

  it.each([
    ['Escape', () => escape()],
    ['the close button', () => document.querySelector('.modal-close').click()],
    [
      'a press on the backdrop',
      () => document.querySelector('.modal-backdrop').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })),
    ],
  ])('emits close on %s', async (_how, act) => {
    const wrapper = open()
    act()
    await nextTick()
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('its usual footer: Cancel stays while the dialog may not close, the primary goes once hidden', async () => {
    const wrapper = open({ confirmText: 'Clean up', cancelText: 'Close', confirmIcon: Brush, closable: false })
    const buttons = () => [...document.querySelectorAll('.modal-footer button')]
    expect(buttons().map((b) => [b.textContent.trim(), b.disabled])).toEqual([
      ['Close', true],
      ['Clean up', false],
    ])
    expect(buttons()[1].querySelector('svg')).not.toBeNull()
    await wrapper.setProps({ closable: true, confirmHidden: true })
    expect(buttons().map((b) => [b.textContent.trim(), b.disabled])).toEqual([['Close', false]])
    buttons()[0].click()
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('stays open when not closable', async () => {
    const wrapper = open({ closable: false })
    expect(document.querySelector('.modal-close')).toBeNull()
    escape()
    document.querySelector('.modal-backdrop').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    expect(wrapper.emitted('close')).toBeUndefined()
  })

  it('keeps Escape from reaching the page below but lets every open frame see it', () => {
    const outer = open()
    const inner = open()
    const field = document.createElement('input')
    document.body.appendChild(field)
    let pageSaw = false
    field.addEventListener('keydown', () => (pageSaw = true))
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    expect(outer.emitted('close')).toHaveLength(1)
    expect(inner.emitted('close')).toHaveLength(1)
    expect(pageSaw).toBe(false)
  })

  it('stops listening once closed', () => {
    const wrapper = open()
    wrapper.unmount()
    wrappers.splice(0)
    escape()
    expect(wrapper.emitted('close')).toBeUndefined()
  })
})
