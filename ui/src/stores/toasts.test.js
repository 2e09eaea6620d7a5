import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { toasts, toast, pushToast } from './toasts.js'
import Toasts from '../components/Toasts.vue'

beforeEach(() => {
  vi.useFakeTimers()
  toasts.splice(0)
})
afterEach(() => vi.useRealTimers())

describe('toast', () => {
  it.each([
    ['ok', 'Saved', 'success', 'Saved', 4000],
    ['info', 'Reloaded', 'info', 'Reloaded', 4000],
    ['warn', 'Reboot required', 'warn', 'Reboot required', 6000],
    ['err', new Error('Permission denied'), 'error', 'Permission denied', 8000],
    ['err', 'Not connected', 'error', 'Not connected', 8000],
    ['err', { code: 1 }, 'error', '{"code":1}', 8000],
  ])('%s(%j) shows a %s toast %j for %i ms', (fn, arg, kind, text, duration) => {
    toast[fn](arg)
    expect(toasts).toEqual([{ id: expect.any(String), kind, text }])
    vi.advanceTimersByTime(duration - 1)
    expect(toasts).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(toasts).toHaveLength(0)
  })

  it('removes only its own toast when the time is up', () => {
    pushToast('first', 'info', 1000)
    vi.advanceTimersByTime(500)
    pushToast('second', 'info', 1000)
    vi.advanceTimersByTime(500)
    expect(toasts.map((t) => t.text)).toEqual(['second'])
  })
})

describe('Toasts', () => {
  it('shows each toast with its role, newest last, and removes a clicked one at once', async () => {
    const wrapper = mount(Toasts)
    toast.ok('Saved')
    const clicked = toast.err('Connection refused\nby 10.0.0.5')
    await nextTick()
    const items = wrapper.findAll('.toast')
    expect(items.map((t) => t.attributes('role'))).toEqual(['status', 'alert'])
    expect(items[1].find('.toast-text').text()).toBe('Connection refused\nby 10.0.0.5')

    await items[1].trigger('click')
    expect(toasts.map((t) => t.text)).toEqual(['Saved'])
    // Its timer later finds nothing to remove and leaves the others alone.
    pushToast('later', 'info', 60000)
    vi.advanceTimersByTime(8000)
    expect(toasts.map((t) => t.text)).toEqual(['later'])
    expect(toasts.some((t) => t.id === clicked)).toBe(false)
    wrapper.unmount()
  })
})
