import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { toasts, toast, pushToast, TOAST_TEXT_LIMIT, TOAST_DETAIL_LIMIT } from './toasts.js'
import { CommandError } from '../session/CommandError.js'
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

// A command that prints megabytes and then fails: its toast says the end, and
// the whole output is one click away, bounded too.
describe('a failure with a long output', () => {
  const bigOutput = () => {
    const lines = Array.from({ length: 150_000 }, (_, i) => `unpacking package ${i} of the upgrade`)
    return `${lines.join('\n')}\ndpkg: error processing archive (--unpack): No space left on device\n`
  }

  it.each([
    ['a failed command', () => new CommandError({ code: 1, stdout: bigOutput(), stderr: '' }, 'apt-get -y upgrade')],
    ['an error whose text is long', () => new Error(bigOutput())],
  ])('%s shows its last lines and offers the rest', (_name, make) => {
    const error = make()
    toast.err(error)
    const [item] = toasts
    expect(item.text.length).toBeLessThanOrEqual(TOAST_TEXT_LIMIT + 1)
    expect(item.text.startsWith('…unpacking package')).toBe(true)
    expect(item.text.endsWith('No space left on device')).toBe(true)
    expect(item.detail.text.length).toBeLessThanOrEqual(TOAST_DETAIL_LIMIT)
    expect(item.detail.text.trimEnd().endsWith('No space left on device')).toBe(true)
  })

  it('offers no more when the text is all there is', () => {
    toast.err(
      new CommandError({ code: 1, stdout: '', stderr: 'E: Unable to locate package nope\n' }, 'apt-get install nope'),
    )
    expect(toasts).toEqual([{ id: expect.any(String), kind: 'error', text: 'E: Unable to locate package nope' }])
  })

  it('opens the whole output from the toast, which goes', async () => {
    const wrapper = mount(Toasts, { attachTo: document.body })
    toast.err(new CommandError({ code: 1, stdout: bigOutput(), stderr: '' }, 'apt-get -y upgrade'))
    await nextTick()
    await wrapper.find('.toast-detail').trigger('click')
    await vi.runAllTimersAsync()
    expect(toasts).toHaveLength(0)
    const shown = document.body.querySelector('.output-modal-text')?.textContent ?? ''
    expect(shown).toContain('unpacking package 149999 of the upgrade')
    expect(shown.length).toBeLessThanOrEqual(TOAST_DETAIL_LIMIT)
    wrapper.unmount()
  })
})
