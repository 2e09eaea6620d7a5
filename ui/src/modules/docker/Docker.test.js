import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import Docker from './Docker.vue'
import { readFixture } from '../../testing/fixtures.js'
import { sh } from '../../shell.js'
import { dialogs, settleDialog } from '../../stores/dialogs.js'

const fixture = (name) => readFixture(import.meta.url, name)

// A server as the page sees it: `installed` says whether docker is there; the
// commands that start something wait until the test lets them finish.
function fakeSession({ installed }) {
  const started = []
  let finish = null
  const waiting = (what, value) => {
    started.push(what)
    return new Promise((resolve) => (finish = () => resolve(value)))
  }
  return {
    started,
    finish: () => finish(),
    profile: { username: 'me' },
    pkg: 'apt',
    sys: { osId: 'debian' },
    isRoot: false,
    installCmd: (packages) => sh`apt-get install -y ${packages}`,
    serviceCmd: (name, action) => sh`systemctl ${action} ${name}`,
    run: async (command) => {
      const text = String(command)
      if (text.startsWith('if ! command -v docker')) return installed ? 'OK\n' : 'MISSING\n'
      if (text.startsWith('docker version')) return '20.10.24\n'
      if (text.startsWith('docker ps')) return fixture('ps.jsonl')
      if (text.startsWith('docker stats')) return fixture('stats.jsonl')
      return waiting(text, '')
    },
    sudo: async () => '',
    job: (title) => waiting(title, { status: 'success' }),
  }
}

const button = (page, text) => page.findAll('button').find((b) => b.text() === text || b.attributes('title') === text)

describe('the Docker page', () => {
  it('asks once and installs once on a double click, the button waiting while the task runs', async () => {
    const session = fakeSession({ installed: false })
    const page = mount(Docker, { props: { session, active: true } })
    await flushPromises()
    const install = button(page, 'Install Docker')
    await install.trigger('click')
    await install.trigger('click')
    await flushPromises()
    expect(dialogs).toHaveLength(1)
    settleDialog(dialogs[0].id, {})
    await flushPromises()
    expect(session.started).toEqual(['Install Docker'])
    const running = button(page, 'Installing…')
    expect(running.attributes('disabled')).toBeDefined()
    await running.trigger('click')
    session.finish()
    await flushPromises()
    expect(session.started).toEqual(['Install Docker'])
    page.unmount()
  })

  it("runs a container's action once on a double click and holds the other actions meanwhile", async () => {
    const session = fakeSession({ installed: true })
    const page = mount(Docker, { props: { session, active: true } })
    await flushPromises()
    expect(page.text()).toContain('1 of 3 running')
    const stop = button(page, 'Stop')
    await stop.trigger('click')
    await stop.trigger('click')
    await flushPromises()
    expect(session.started).toEqual(["docker stop 'e9a59242cbb0ae4991c2cc2bd3e17c5d364638252f9f8c00f9b94d6a3fc4d7e9'"])
    expect(button(page, 'Start').attributes('disabled')).toBeDefined()
    expect(button(page, 'Run container').attributes('disabled')).toBeDefined()
    expect(button(page, 'Logs').attributes('disabled')).toBeUndefined()
    session.finish()
    await flushPromises()
    expect(button(page, 'Run container').attributes('disabled')).toBeUndefined()
    page.unmount()
  })
})
