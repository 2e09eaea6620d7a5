import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive } from 'vue'
import { readFixture } from '../../testing/fixtures.js'
import Overview from './Overview.vue'

const OUTPUT = readFixture(import.meta.url, 'vitals-root.txt')

let wrapper
let session

beforeEach(() => {
  vi.useFakeTimers()
  session = reactive({
    status: 'connected',
    profile: { name: 'web-1', host: '10.0.0.5', port: 22, username: 'ann' },
    info: { isRoot: false, fingerprint: 'SHA256:abc' },
    isRoot: false,
    sys: { osName: 'Debian GNU/Linux 12 (bookworm)', hostname: 'vm', arch: 'x86_64', pkg: 'apt', systemd: false },
    run: vi.fn(async () => OUTPUT),
    // The quick-actions panel probes through sudo.
    sudo: vi.fn(async () => ''),
  })
})
afterEach(() => {
  wrapper?.unmount()
  vi.useRealTimers()
})

const show = async (active) => {
  await wrapper.setProps({ active })
  await flushPromises()
}

describe('polling', () => {
  it('refreshes at once when shown, every 5 s while shown, and not while hidden', async () => {
    wrapper = mount(Overview, { props: { session, active: true } })
    await flushPromises()
    expect(session.run).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(5000)
    expect(session.run).toHaveBeenCalledTimes(2)

    await show(false)
    await vi.advanceTimersByTimeAsync(20000)
    expect(session.run).toHaveBeenCalledTimes(2)

    await show(true)
    expect(session.run).toHaveBeenCalledTimes(3)
    expect(wrapper.text()).toContain('Hostname')
    expect(wrapper.text()).toContain('Debian GNU/Linux 12 (bookworm), kernel 6.18.44-fc-v2633')
  })

  it('does not poll while the tab is not connected', async () => {
    session.status = 'disconnected'
    wrapper = mount(Overview, { props: { session, active: true } })
    await vi.advanceTimersByTimeAsync(10000)
    expect(session.run).not.toHaveBeenCalled()
  })

  it('a failed refresh keeps the last figures and shows the error above them', async () => {
    wrapper = mount(Overview, { props: { session, active: true } })
    await flushPromises()
    session.run.mockRejectedValueOnce(new Error('Not connected'))
    await vi.advanceTimersByTimeAsync(5000)
    expect(wrapper.find('.alert.danger').text()).toBe('Not connected')
    expect(wrapper.text()).toContain('AMD EPYC')
  })
})

describe('the Refresh button', () => {
  it('waits for the running refresh: disabled meanwhile, no second command, a spinner only when asked', async () => {
    wrapper = mount(Overview, { props: { session, active: true } })
    await flushPromises()
    const vitalsRuns = () => session.run.mock.calls.filter((call) => String(call[0]).startsWith('echo ==UP')).length
    expect(vitalsRuns()).toBe(1)
    let answer
    session.run.mockImplementation((command) =>
      String(command).startsWith('echo ==UP') ? new Promise((resolve) => (answer = resolve)) : Promise.resolve(''),
    )
    // A timer refresh draws no spinner.
    await vi.advanceTimersByTimeAsync(5000)
    const refresh = wrapper.find('.overview-refresh')
    expect(refresh.attributes('disabled')).toBeDefined()
    expect(wrapper.find('.overview-refresh .spinning').exists()).toBe(false)
    await refresh.trigger('click')
    expect(vitalsRuns()).toBe(2)
    answer(OUTPUT)
    await flushPromises()
    expect(refresh.attributes('disabled')).toBeUndefined()
    await refresh.trigger('click')
    await flushPromises()
    expect(wrapper.find('.overview-refresh .spinning').exists()).toBe(true)
    answer(OUTPUT)
    await flushPromises()
    expect(vitalsRuns()).toBe(3)
  })
})
