import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import ModulePage from './ModulePage.vue'
import NotInstalled from './NotInstalled.vue'
import ServiceControls from './ServiceControls.vue'
import { usePage } from '../composables/usePage.js'
import { useService } from '../composables/useService.js'
import { deferred, fakeSession } from '../testing/fakeSession.js'
import { sh } from '../shell.js'
import { dialogs, settleDialog } from '../stores/dialogs.js'
import { toasts } from '../stores/toasts.js'

// A page whose load is `load`, its body a line of text, with a service bar
// and a not-installed card over the fake session.
function mountPage(session, load) {
  let page
  const Host = defineComponent({
    setup() {
      page = usePage({ session, active: () => true, load })
      const service = useService(page, {
        session,
        name: () => 'cron',
        label: () => 'cron',
        logs: () => sh`journalctl -u cron`,
      })
      return () =>
        h(
          ModulePage,
          { page, title: 'Cron jobs', loadingText: 'Reading…' },
          {
            default: () => [
              h('p', { class: 'body' }, 'the body'),
              h(ServiceControls, { state: { active: 'active', enabled: 'enabled' }, service }),
              h(NotInstalled, { page, plan: { name: 'cron', command: session.installCmd(['cron']) } }),
            ],
          },
        )
    },
  })
  const wrapper = mount(Host, { attachTo: document.body })
  return { wrapper, page: () => page }
}

const buttons = (wrapper) => wrapper.findAll('button').map((b) => b.text() || b.attributes('aria-label'))
let wrapper
beforeEach(() => toasts.splice(0))
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

describe('ModulePage', () => {
  it('shows a spinner until the first load, then only its error and Refresh when it failed', async () => {
    const first = deferred()
    let reads = 0
    ;({ wrapper } = mountPage(fakeSession(), async () => {
      reads++
      if (reads === 1) {
        await first.promise
        throw new Error('Permission denied')
      }
    }))
    await flushPromises()
    expect(wrapper.find('.empty').text()).toBe('Reading…')
    expect(wrapper.find('button[aria-label="Refresh"]').element.disabled).toBe(true)
    first.resolve()
    await flushPromises()
    expect(wrapper.find('.alert.danger').text()).toBe('Permission denied')
    expect(wrapper.find('.body').exists()).toBe(false)
    expect(toasts).toHaveLength(0)

    await wrapper.find('button[aria-label="Refresh"]').trigger('click')
    await flushPromises()
    expect(reads).toBe(2)
    expect(wrapper.find('.alert.danger').exists()).toBe(false)
    expect(wrapper.find('.body').text()).toBe('the body')
  })

  it('draws the service verbs and the install card through the page', async () => {
    const session = fakeSession({ systemd: true })
    session.answer(/^systemctl /, '').answer(sh`journalctl -u cron`, 'Dec 17 cron[1]: started')
    ;({ wrapper } = mountPage(session, async () => {}))
    await flushPromises()
    expect(buttons(wrapper)).toEqual(['Refresh', 'Restart', 'Stop', 'Disable on boot', 'Logs', 'Install cron'])

    const stop = wrapper.findAll('button').find((b) => b.text() === 'Stop')
    await stop.trigger('click')
    await flushPromises()
    expect(session.sent).toEqual([{ command: "systemctl stop 'cron'", sudo: true, via: 'exec' }])

    await wrapper
      .findAll('button')
      .find((b) => b.text() === 'Logs')
      .trigger('click')
    await flushPromises()
    expect(document.querySelector('.output-modal-text').textContent).toContain('cron[1]: started')

    const gate = deferred()
    session.answer(session.installCmd(['cron']), () => gate.promise.then(() => 'done'))
    await wrapper
      .findAll('button')
      .find((b) => b.text() === 'Install cron')
      .trigger('click')
    settleDialog(dialogs[0].id, {})
    await flushPromises()
    const install = wrapper.findAll('button').find((b) => b.text() === 'Installing…')
    expect(install.element.disabled).toBe(true)
    expect(wrapper.findAll('button').find((b) => b.text() === 'Stop').element.disabled).toBe(true)
    gate.resolve()
    await flushPromises()
    expect(toasts.at(-1)).toMatchObject({ kind: 'success', text: 'cron installed' })
  })
})
