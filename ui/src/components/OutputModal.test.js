import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import OutputModal from './OutputModal.vue'
import { toasts } from '../stores/toasts.js'

let wrapper
beforeEach(() => {
  toasts.splice(0)
  Object.defineProperty(navigator, 'clipboard', {
    value: { writeText: vi.fn(() => Promise.resolve()) },
    configurable: true,
  })
})
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

function open(load, props = {}) {
  wrapper = mount(OutputModal, { props: { title: 'nginx -t', load, ...props }, attachTo: document.body })
}
const $ = (selector) => document.querySelector(selector)
const headerButton = (title) => $(`.modal-header button[title="${title}"]`)

function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

describe('OutputModal', () => {
  it('shows a spinner while the first load runs, then the output', async () => {
    const pending = deferred()
    open(() => pending.promise)
    await flushPromises()
    expect($('.output-modal-loading .spinner')).not.toBeNull()
    expect(headerButton('Refresh').disabled).toBe(true)
    expect(headerButton('Copy').disabled).toBe(true)
    pending.resolve('nginx: configuration file /etc/nginx/nginx.conf test is successful\n')
    await flushPromises()
    expect($('.output-modal-loading')).toBeNull()
    expect($('.output-modal-text').textContent).toContain('test is successful')
    expect($('.modal-body').classList.contains('output-modal-body')).toBe(true)
  })

  it('shows a failure as a danger alert without a spinner, and Refresh tries again', async () => {
    const load = vi.fn().mockRejectedValueOnce('Permission denied').mockResolvedValueOnce('ok now')
    open(load)
    await flushPromises()
    expect($('.alert.danger').textContent.trim()).toBe('Permission denied')
    expect($('.alert.danger svg')).not.toBeNull()
    expect($('.spinner')).toBeNull()
    headerButton('Refresh').click()
    await flushPromises()
    expect(load).toHaveBeenCalledTimes(2)
    expect($('.alert')).toBeNull()
    expect($('.output-modal-text').textContent).toBe('ok now')
  })

  it('keeps the previous output when a refresh fails', async () => {
    const load = vi.fn().mockResolvedValueOnce('first').mockRejectedValueOnce(new Error('Not connected'))
    open(load)
    await flushPromises()
    headerButton('Refresh').click()
    await flushPromises()
    expect($('.alert.danger').textContent.trim()).toBe('Not connected')
    expect(headerButton('Copy').disabled).toBe(false)
  })

  it('shows "No output" for an empty answer', async () => {
    open(() => Promise.resolve(''))
    await flushPromises()
    expect($('.output-modal-text .placeholder').textContent).toBe('No output')
  })

  it('copies the output without escape sequences', async () => {
    open(() => Promise.resolve('\x1b[1;32m●\x1b[0m nginx.service\r\n   Active: \x1b[32mactive (running)\x1b[0m\n'))
    await flushPromises()
    headerButton('Copy').click()
    await flushPromises()
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith('● nginx.service\r\n   Active: active (running)\n')
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([['success', 'Copied to clipboard']])
  })

  it('reports a clipboard that refuses', async () => {
    navigator.clipboard.writeText.mockRejectedValueOnce(new Error('Clipboard is not available'))
    open(() => Promise.resolve('text'))
    await flushPromises()
    headerButton('Copy').click()
    await flushPromises()
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([['error', 'Clipboard is not available']])
  })

  it('scrolls to the end after loading when asked', async () => {
    const heights = vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(5000)
    open(() => Promise.resolve('line\n'.repeat(500)), { scrollBottom: true })
    await flushPromises()
    expect($('.output-modal-text').scrollTop).toBe(5000)
    heights.mockRestore()
  })

  it('emits close from its frame', async () => {
    open(() => Promise.resolve('x'))
    await flushPromises()
    $('.modal-close').click()
    expect(wrapper.emitted('close')).toHaveLength(1)
  })
})
