import { describe, it, expect, vi, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { Trash2 } from 'lucide-vue-next'
import ContextMenu from './ContextMenu.vue'

let wrapper
afterEach(() => {
  wrapper?.unmount()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

async function open(x, y, items) {
  wrapper = mount(ContextMenu, { props: { x, y, items }, attachTo: document.body })
  await flushPromises()
  return document.querySelector('.context-menu')
}
const labels = (menu) => [...menu.querySelectorAll('.context-item')].map((b) => b.textContent.trim())

describe('ContextMenu', () => {
  it('moves left and up to stay 8 px inside the window', async () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({
      width: 200,
      height: 120,
      top: 0,
      left: 0,
      right: 200,
      bottom: 120,
    })
    const menu = await open(window.innerWidth - 10, window.innerHeight - 10, [{ label: 'Open' }])
    expect(menu.style.left).toBe(`${window.innerWidth - 200 - 8}px`)
    expect(menu.style.top).toBe(`${window.innerHeight - 120 - 8}px`)
  })

  it('stays where it was opened when it fits', async () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ width: 200, height: 120 })
    const menu = await open(40, 50, [{ label: 'Open' }])
    expect([menu.style.left, menu.style.top]).toEqual(['40px', '50px'])
  })

  it('skips hidden items, draws dividers, greys disabled and marks danger items', async () => {
    const menu = await open(0, 0, [
      { label: 'Edit' },
      { label: 'Secret', hidden: true },
      { divider: true },
      { label: 'Copy path', disabled: true },
      { label: 'Delete', danger: true, icon: Trash2 },
    ])
    expect(labels(menu)).toEqual(['Edit', 'Copy path', 'Delete'])
    expect(menu.querySelectorAll('.context-divider')).toHaveLength(1)
    const [, copy, del] = menu.querySelectorAll('.context-item')
    expect(copy.disabled).toBe(true)
    expect(del.classList.contains('danger')).toBe(true)
    expect(del.querySelector('svg')).not.toBeNull()
  })

  it('closes first, then runs the chosen action; a disabled item does nothing', async () => {
    const order = []
    const menu = await open(0, 0, [
      { label: 'Restart', action: () => order.push(`action after ${wrapper.emitted('close')?.length ?? 0} close`) },
      { label: 'Stop', disabled: true, action: () => order.push('stop') },
    ])
    const [restart, stop] = menu.querySelectorAll('.context-item')
    stop.click()
    restart.click()
    expect(order).toEqual(['action after 1 close'])
  })

  it.each([
    ['a press outside', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['the window losing focus', () => window.dispatchEvent(new Event('blur'))],
  ])('closes on %s', async (_how, act) => {
    await open(0, 0, [{ label: 'Open' }])
    act()
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('ignores presses and right clicks on itself', async () => {
    const menu = await open(0, 0, [{ label: 'Open' }])
    menu.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    const right = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    menu.dispatchEvent(right)
    expect(right.defaultPrevented).toBe(true)
    expect(wrapper.emitted('close')).toBeUndefined()
  })
})
