import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { reactive, defineComponent, h, onMounted, onUnmounted } from 'vue'
import { api } from '../api.js'
import { ServerSession } from '../session/ServerSession.js'
import { hostKeyProblem } from '../session/connectSession.js'
import { MODULES } from './modules.js'
import Workspace from './Workspace.vue'

vi.mock('../api.js', () => ({ api: { connect: vi.fn(), exec: vi.fn(), disconnect: vi.fn() } }))

const profile = { id: 'p1', name: 'web-1', host: '10.0.0.5', port: 22, username: 'ann', color: '#5cb88a' }
let session
let wrapper

// Stand-in pages that count their lifetimes.
const lifetimes = { mounted: [], unmounted: [] }
const stubPage = (id) =>
  defineComponent({
    props: { session: Object, active: Boolean },
    setup(props) {
      onMounted(() => lifetimes.mounted.push(id))
      onUnmounted(() => lifetimes.unmounted.push(id))
      return () => h('div', { class: `stub-${id}`, 'data-active': String(props.active) })
    },
  })
const withPages = ['overview', 'files']

beforeEach(() => {
  vi.clearAllMocks()
  lifetimes.mounted = []
  lifetimes.unmounted = []
  for (const m of MODULES) if (withPages.includes(m.id)) m.page = stubPage(m.id)
  session = reactive(new ServerSession(profile))
})
afterEach(() => {
  wrapper?.unmount()
  for (const m of MODULES) if (withPages.includes(m.id)) m.page = null
  document.body.innerHTML = ''
})

const mountWorkspace = (active = true) => {
  wrapper = mount(Workspace, { props: { session, active }, attachTo: document.body })
}
const moduleButtons = () => wrapper.findAll('.workspace-nav .workspace-module')
const enabled = () =>
  moduleButtons()
    .filter((b) => !b.element.disabled)
    .map((b) => b.text())
const cover = () => wrapper.find('.workspace-cover')
const visible = (selector) => {
  const el = wrapper.find(selector)
  return el.exists() && el.element.parentElement.style.display !== 'none'
}

function connect(sys = { osName: 'Debian GNU/Linux 12 (bookworm)' }) {
  session.info = { isRoot: false, home: '/home/ann', fingerprint: 'f' }
  session.sys = sys
  session.status = 'connected'
}

describe('Workspace', () => {
  it('lists the ten modules and shows the profile and system', async () => {
    mountWorkspace()
    expect(moduleButtons().map((b) => b.text())).toEqual(MODULES.map((m) => m.label))
    expect(
      moduleButtons()
        .filter((b) => b.classes('space-above'))
        .map((b) => b.text()),
    ).toEqual(['Docker', 'Processes'])
    expect(wrapper.find('.workspace-address').text()).toBe('ann@10.0.0.5')
    connect()
    await flushPromises()
    expect(wrapper.find('.workspace-os').text()).toBe('Debian GNU/Linux 12 (bookworm)')
    expect(enabled()).toHaveLength(10)
    expect(moduleButtons()[0].attributes('aria-current')).toBe('page')
  })

  it.each([
    [
      'an unknown key',
      'UNKNOWN_HOST_KEY:SHA256:abc (ED25519 key)',
      'Unknown host key',
      'The host key of 10.0.0.5:22 is not trusted yet. Its ED25519 key fingerprint is SHA256:abc.',
    ],
    [
      'a changed key',
      'HOST_KEY_MISMATCH:SHA256:xyz (RSA key)',
      'Host key changed',
      'The host key of 10.0.0.5:22 is not the one trusted before. Its RSA key fingerprint is now SHA256:xyz.',
    ],
    [
      'a key of no named type',
      'UNKNOWN_HOST_KEY:SHA256:abc',
      'Unknown host key',
      'The host key of 10.0.0.5:22 is not trusted yet. Its fingerprint is SHA256:abc.',
    ],
  ])(
    'behind the question on %s the cover says a sentence and offers no second connect',
    async (_what, error, heading, text) => {
      session.status = 'error'
      session.error = error
      session.hostKeyQuestion = hostKeyProblem(error)
      mountWorkspace()
      expect(cover().find('h2').text()).toBe(heading)
      expect(cover().find('.workspace-cover-error').text()).toBe(text)
      expect(cover().text()).toContain('Answer the question to connect.')
      expect(cover().text()).not.toContain('_HOST_KEY')
      expect(cover().find('.btn.primary').exists()).toBe(false)
      // Once answered (a failed trust leaves the code behind), Reconnect is back.
      session.hostKeyQuestion = null
      await flushPromises()
      expect(cover().find('.workspace-cover-error').text()).toBe(text)
      expect(cover().find('.btn.primary').text()).toBe('Reconnect')
    },
  )

  it('a failed first connect shows the cover, no page and only Overview enabled', async () => {
    session.status = 'error'
    session.error = 'Authentication failed\nfor ann'
    mountWorkspace()
    expect(cover().find('h2').text()).toBe('Connection failed')
    expect(cover().find('.workspace-cover-error').element.textContent).toBe('Authentication failed\nfor ann')
    expect(wrapper.find('.stub-overview').exists()).toBe(false)
    expect(enabled()).toEqual(['Overview'])
  })

  // Reconnect alone would try the same refused secret again.
  it.each([
    [{ authMethod: 'password' }, 'Authentication failed. The server did not accept the password for ann.'],
    [
      { authMethod: 'key', keyPath: '~/.ssh/id_ed25519' },
      'Authentication failed. The server did not accept the SSH key ~/.ssh/id_ed25519 for ann.',
    ],
    [{ authMethod: 'agent' }, "Authentication failed. The server accepted none of the SSH agent's keys for ann."],
  ])('a refused login (%j) says which method failed and offers the form', async (method, text) => {
    Object.assign(session.profile, method)
    session.status = 'error'
    session.error = 'Authentication failed'
    mountWorkspace()
    expect(cover().find('.workspace-cover-error').text()).toBe(text)
    const buttons = cover().findAll('.workspace-cover-actions .btn')
    expect(buttons.map((b) => b.text())).toEqual(['Edit server', 'Reconnect'])
    await buttons[0].trigger('click')
    expect(document.body.querySelector('.modal')?.textContent).toContain('Edit web-1')
  })

  it('a lost connection offers Reconnect only', () => {
    session.status = 'disconnected'
    mountWorkspace()
    expect(
      cover()
        .findAll('.workspace-cover-actions .btn')
        .map((b) => b.text()),
    ).toEqual(['Reconnect'])
  })

  it.each([
    ['idle', 'Connecting to 10.0.0.5…'],
    ['connecting', 'Connecting to 10.0.0.5…'],
    ['disconnected', 'Disconnected'],
  ])('status %s covers the area with %j', (status, heading) => {
    session.status = status
    mountWorkspace()
    expect(cover().find('h2').text()).toBe(heading)
    expect(cover().find('.spinner').exists()).toBe(status !== 'disconnected')
  })

  it('Reconnect runs the connect flow again', async () => {
    session.status = 'disconnected'
    api.connect.mockResolvedValue({ isRoot: false, home: '/home/ann', fingerprint: 'f' })
    api.exec.mockResolvedValue({ code: 0, stdout: '', stderr: '' })
    mountWorkspace()
    await cover().find('.btn.primary').trigger('click')
    await flushPromises()
    expect(api.connect).toHaveBeenCalledWith(session.connId, 'p1')
    expect(cover().exists()).toBe(false)
  })

  it('creates pages on first visit and keeps them hidden behind a disconnect', async () => {
    connect()
    mountWorkspace()
    await flushPromises()
    expect(lifetimes.mounted).toEqual(['overview'])
    expect(wrapper.find('.stub-overview').attributes('data-active')).toBe('true')

    await moduleButtons()[2].trigger('click')
    expect(session.module).toBe('files')
    expect(lifetimes.mounted).toEqual(['overview', 'files'])
    expect([visible('.stub-overview'), visible('.stub-files')]).toEqual([false, true])
    expect(wrapper.find('.stub-overview').attributes('data-active')).toBe('false')

    session.status = 'disconnected'
    await flushPromises()
    expect([visible('.stub-files'), cover().exists()]).toEqual([false, true])
    connect()
    await flushPromises()
    expect(visible('.stub-files')).toBe(true)
    expect(lifetimes.unmounted).toEqual([])
  })

  it('an inactive tab hands its pages active = false', async () => {
    connect()
    mountWorkspace(false)
    await flushPromises()
    expect(wrapper.find('.stub-overview').attributes('data-active')).toBe('false')
  })
})

describe('tasks', () => {
  const record = (n, status = 'success') => ({
    id: `j${n}`,
    title: `Task ${n}`,
    output: '',
    status,
    code: 0,
    startedAt: 0,
  })

  it('with no task the popover says so and the badge is empty', async () => {
    mountWorkspace()
    expect(wrapper.find('.workspace-badge').exists()).toBe(false)
    await wrapper.find('.workspace-foot .workspace-module').trigger('click')
    expect(wrapper.find('.task-popover').text()).toBe('Tasks you start on this server appear here.')
  })

  it('lists the 30 newest of 45 while the badge counts all, or the running ones', async () => {
    session.jobs.push(
      ...Array.from({ length: 45 }, (_, i) => record(45 - i, i === 0 ? 'cancelled' : i === 1 ? 'error' : 'success')),
    )
    mountWorkspace()
    expect(wrapper.find('.workspace-badge').text()).toBe('45')
    expect(wrapper.find('.workspace-badge').classes()).not.toContain('warn')
    await wrapper.find('.workspace-foot .workspace-module').trigger('click')
    const rows = wrapper.findAll('.task-row')
    expect(rows).toHaveLength(30)
    expect(rows[0].find('.task-row-title').text()).toBe('Task 45')
    expect(rows[0].find('.dot').classes()).toContain('warn')
    expect(rows[1].find('.dot').classes()).toContain('danger')

    session.jobs.unshift(record(46, 'running'), record(47, 'running'))
    await flushPromises()
    expect(wrapper.find('.workspace-badge').text()).toBe('2')
    expect(wrapper.find('.workspace-badge').classes()).toContain('warn')
    expect(wrapper.find('.task-row .spinner').exists()).toBe(true)
  })

  it('a click on a row opens its log and closes the popover; leaving it closes it too', async () => {
    session.jobs.push(record(1), record(2))
    mountWorkspace()
    const toggle = wrapper.find('.workspace-foot .workspace-module')
    await toggle.trigger('click')
    await wrapper.findAll('.task-row')[1].trigger('click')
    expect(session.activeJobId).toBe('j2')
    expect(wrapper.find('.task-popover').exists()).toBe(false)
    expect(document.querySelector('.modal-title').textContent).toBe('Task 2')
    await toggle.trigger('click')
    await wrapper.find('.task-popover').trigger('mouseleave')
    expect(wrapper.find('.task-popover').exists()).toBe(false)
  })
})
