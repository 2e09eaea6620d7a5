import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import Webserver from './Webserver.vue'
import { installCommand, removeCommand, serviceCommand } from '../../session/commands.js'
import { dialogs, settleDialog } from '../../stores/dialogs.js'

// A Debian server with nginx running; an install waits until the test ends it.
function fakeSession() {
  const jobs = []
  let finish = null
  return {
    jobs,
    finish: () => finish({ status: 'success' }),
    pkg: 'apt',
    sys: { codename: 'bookworm', systemd: true },
    installCmd: (packages) => installCommand('apt', packages),
    removeCmd: (packages) => removeCommand('apt', packages),
    serviceCmd: (name, action) => serviceCommand(true, name, action),
    serviceStatusSnippet: () => "printf 'active|enabled'",
    sudo: async () => '==nginx\n1.22.1\nactive|enabled\n\n==ports\n',
    job: (title) => {
      jobs.push(title)
      return new Promise((resolve) => (finish = resolve))
    },
  }
}

const card = (page, name) => page.findAll('.card').find((c) => c.find('b').text() === name)

describe('the Web server page', () => {
  it('offers no OpenLiteSpeed install and says why beside the button', async () => {
    const page = mount(Webserver, { props: { session: fakeSession(), active: true } })
    await flushPromises()
    const ols = card(page, 'OpenLiteSpeed')
    expect(ols.find('button').attributes('disabled')).toBeDefined()
    expect(ols.text()).toContain('LiteSpeed publishes no fingerprint for its repository key')
    expect(card(page, 'Caddy').find('button').attributes('disabled')).toBeUndefined()
    page.unmount()
  })

  it('installs once on a double click, the other task buttons waiting meanwhile', async () => {
    const session = fakeSession()
    const page = mount(Webserver, { props: { session, active: true } })
    await flushPromises()
    const install = card(page, 'Caddy').find('button')
    await install.trigger('click')
    await install.trigger('click')
    await flushPromises()
    expect(dialogs).toHaveLength(1)
    settleDialog(dialogs[0].id, {})
    await flushPromises()
    expect(session.jobs).toEqual(['Install Caddy'])
    expect(card(page, 'Caddy').find('button').text()).toBe('Installing…')
    const reload = card(page, 'Nginx')
      .findAll('button')
      .find((b) => b.text() === 'Reload')
    expect(reload.attributes('disabled')).toBeDefined()
    session.finish()
    await flushPromises()
    expect(session.jobs).toEqual(['Install Caddy'])
    expect(reload.attributes('disabled')).toBeUndefined()
    page.unmount()
  })
})
