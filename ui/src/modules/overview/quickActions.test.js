import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive } from 'vue'
import { readFixture } from '../../testing/fixtures.js'
import { parseStatus, statusProbe, updatesProbe } from './statusProbe.js'
import {
  autoUpdatesQuestion,
  lastLine,
  loginFields,
  loginRefusal,
  ntpChoice,
  ntpOffered,
  parseSwappiness,
  statusRows,
  swapFields,
  swapMessage,
  timezoneChoices,
} from './quickActions.js'

vi.mock('../../api.js', () => ({ api: { testPort: vi.fn() } }))
vi.mock('../../stores/dialogs.js', async (original) => ({
  ...(await original()),
  formDialog: vi.fn(),
  confirmDialog: vi.fn(),
}))
vi.mock('../../stores/toasts.js', () => ({ toast: { ok: vi.fn(), err: vi.fn(), info: vi.fn(), warn: vi.fn() } }))

const { api } = await import('../../api.js')
const { formDialog, confirmDialog } = await import('../../stores/dialogs.js')
const { toast } = await import('../../stores/toasts.js')
const QuickActions = (await import('./QuickActions.vue')).default

const ROOT_PROBE = readFixture(import.meta.url, 'probe-root.txt')
const USER_PROBE = readFixture(import.meta.url, 'probe-user.txt')
const base = parseStatus(ROOT_PROBE)
const row = (status, id) => statusRows({ ...base, ...status }, 'vm').find((r) => r.id === id)

describe('the rows', () => {
  it('are ten, in order, from the probe of this machine', () => {
    expect(statusRows(base, 'vm').map((r) => [r.id, r.label, r.action])).toEqual([
      ['port', 'SSH port', 'Change'],
      ['login', 'SSH login', 'Change'],
      ['power', 'Power', 'Reboot…'],
      ['updates', 'Package updates', expect.stringMatching(/^(Review|Check)$/)],
      ['auto', 'Automatic updates', expect.stringMatching(/^Turn (on|off)$/)],
      ['f2b', 'Fail2ban', expect.stringMatching(/^(Set up|Manage)$/)],
      ['host', 'Hostname', 'Rename'],
      ['tz', 'Time zone', 'Change'],
      ['swap', 'Swap', 'Configure'],
      ['clean', 'Disk cleanup', 'Scan…'],
    ])
  })

  it.each([
    ['port', { sshPorts: [22, 2222], sshSocket: true }, { value: '22, 2222', sub: 'Socket-activated sshd' }],
    ['port', { sshSocket: false, firewall: 'ufw' }, { sub: 'Firewall: ufw' }],
    ['port', { sshSocket: false, firewall: '' }, { sub: 'No firewall detected' }],
    [
      'login',
      { rootLogin: 'no', passwordAuth: 'no' },
      { value: 'Root login blocked', sub: 'Password logins off, keys only', tone: '' },
    ],
    ['login', { rootLogin: 'without-password', passwordAuth: 'yes' }, { value: 'Root login keys only', tone: 'warn' }],
    ['login', { rootLogin: '', passwordAuth: '' }, { value: 'Root login ?', sub: 'Password logins unknown' }],
    ['power', { scheduled: null, rebootRequired: true }, { value: 'Reboot required', tone: 'warn' }],
    [
      'updates',
      { updates: null, securityUpdates: null, updatesCheckedAt: null },
      { value: 'Not checked', sub: 'Package index not refreshed yet', action: 'Check' },
    ],
    [
      'updates',
      { updates: 4, securityUpdates: 1 },
      { value: '4 pending', sub: '1 security update', tone: 'danger', action: 'Review' },
    ],
    ['updates', { updates: 0, securityUpdates: 0 }, { value: 'Up to date' }],
    ['auto', { autoUpdates: 'unsupported' }, { value: 'Not available', disabled: true }],
    ['auto', { autoUpdates: 'missing' }, { value: 'Off', sub: 'Not installed', tone: 'warn', action: 'Turn on' }],
    ['auto', { autoUpdates: 'on' }, { value: 'On', action: 'Turn off' }],
    ['f2b', { fail2ban: 'on', banned: 1 }, { value: 'Active', sub: '1 IP banned', tone: '' }],
    ['f2b', { fail2ban: 'on', banned: null }, { sub: '0 IPs banned' }],
    ['f2b', { fail2ban: 'missing' }, { value: 'Not installed', action: 'Set up', tone: 'warn' }],
    [
      'tz',
      { timezone: 'Europe/Berlin', ntp: 'yes', ntpSynced: false },
      { sub: 'NTP on, clock not synced', tone: 'warn' },
    ],
    ['tz', { timezone: '', ntp: '' }, { value: 'Unknown', sub: 'Time sync unknown' }],
    ['swap', { swap: [], swappiness: null }, { value: 'Off', sub: 'Swappiness unknown' }],
    [
      'swap',
      { swap: [{ name: '/swapfile', size: 1073741824 }], swappiness: 10 },
      { value: '1.0 GB', sub: 'Swappiness 10' },
    ],
  ])('%s with %j', (id, status, expected) => {
    expect(row(status, id)).toMatchObject(expected)
  })

  it('a scheduled reboot shows its local time', () => {
    const at = new Date(2026, 0, 5, 7, 3).getTime()
    expect(row({ scheduled: { mode: 'reboot', at } }, 'power')).toMatchObject({ value: 'Reboot at 07:03' })
    expect(row({ scheduled: { mode: 'poweroff', at } }, 'power').value).toBe('Shutdown at 07:03')
  })
})

describe('texts and forms', () => {
  it('the last line loses colours, blanks and all past 200 characters', () => {
    expect(lastLine('one\n\x1b[31mtwo failed\x1b[0m \n\n')).toBe('two failed')
    expect(lastLine('x'.repeat(300))).toHaveLength(200)
    expect(lastLine('')).toBe('')
  })

  it.each([
    [{ username: 'ann', authMethod: 'password' }, 'yes', false, /^This app logs in to the server with a password/],
    [{ username: 'root', authMethod: 'password' }, 'prohibit-password', true, /^This app logs in as root/],
    [{ username: 'root', authMethod: 'key' }, 'no', true, /^This app logs in as root/],
    [{ username: 'root', authMethod: 'key' }, 'prohibit-password', false, /^$/],
    [{ username: 'ann', authMethod: 'password' }, 'no', true, /^$/],
  ])('login change for %j to %s, passwords %s', (profile, root, pw, refusal) => {
    expect(loginRefusal(profile, root, pw)).toMatch(refusal)
  })

  it('the login form starts from the current settings', () => {
    const [root, pw] = loginFields({ rootLogin: 'without-password', passwordAuth: 'no' })
    expect([root.value, pw.value]).toEqual(['prohibit-password', false])
    expect(loginFields({ rootLogin: 'yes', passwordAuth: '' })[1].value).toBe(true)
  })

  it('swap: removal only for an active /swapfile, other areas named, swappiness checked', () => {
    const status = {
      swap: [
        { name: '/swapfile', size: 1073741824 },
        { name: '/dev/vda3', size: 536870912 },
      ],
      swappiness: 30,
    }
    const [size, swappiness] = swapFields(status)
    expect(size.options.slice(0, 3).map((o) => o.label)).toEqual([
      'Keep current (1.0 GB)',
      'Remove the swap file',
      '512 MB',
    ])
    expect(size.options.at(-1).label).toBe('16 GB')
    expect(swappiness.value).toBe('30')
    expect(swapMessage(status)).toBe('Other swap is active and is left untouched: /dev/vda3 (512.0 MB).')
    expect(swapFields({ swap: [], swappiness: null })[0].options.map((o) => o.value)).not.toContain('0')
    expect(['abc', '-1', '101', '7.5'].map(parseSwappiness)).toEqual([null, null, null, null])
    expect(parseSwappiness(' 0 ')).toBe(0)
  })

  it('a current zone missing from the list comes first', () => {
    expect(timezoneChoices('UTC\nEurope/Berlin\n\n', 'Etc/UTC')).toEqual(['Etc/UTC', 'UTC', 'Europe/Berlin'])
    expect(timezoneChoices('UTC\n', 'UTC')).toEqual(['UTC'])
    // Without a current zone the form presets UTC, which must be a choice.
    expect(timezoneChoices('Europe/Berlin\n', '')).toEqual(['UTC', 'Europe/Berlin'])
  })

  it('time sync is offered only where timedatectl can switch it, and touched only when changed', () => {
    const tools = new Set(['timedatectl'])
    expect(ntpOffered({ tools, canNtp: true }, true)).toBe(true)
    // No time service: timedatectl set-ntp fails with "NTP not supported".
    expect(ntpOffered({ tools, canNtp: false }, true)).toBe(false)
    expect(ntpOffered({ tools, canNtp: true }, false)).toBe(false)
    expect(ntpOffered({ tools: new Set(), canNtp: true }, true)).toBe(false)
    const cases = [
      [{ ntp: 'yes' }, true, true, null],
      [{ ntp: 'yes' }, true, false, false],
      [{ ntp: 'no' }, true, false, null],
      [{ ntp: 'no' }, true, true, true],
      // Unknown counts as on, as the box is preset.
      [{ ntp: '' }, true, true, null],
      [{ ntp: 'yes' }, false, false, null],
    ]
    for (const [status, offered, wanted, choice] of cases) expect(ntpChoice(status, offered, wanted)).toBe(choice)
  })

  it('the SSH port row names the port this app connects on when it is forwarded', () => {
    const status = parseStatus(readFixture(import.meta.url, 'probe-root.txt'))
    const port = (profilePort) => statusRows(status, 'web1', profilePort).find((row) => row.id === 'port')
    expect(port(22)).toMatchObject({ value: '22', sub: expect.not.stringContaining('connects') })
    expect(port(2222)).toMatchObject({
      value: '22',
      sub: expect.stringMatching(/^This app connects on 2222 \(forwarded\)/),
    })
  })

  it('automatic updates: the question names the tool and the install', () => {
    expect(autoUpdatesQuestion({ autoUpdates: 'missing' }, 'apt').message).toBe(
      'unattended-upgrades installs security updates daily (the package is installed first). Reboots are never done automatically.',
    )
    expect(autoUpdatesQuestion({ autoUpdates: 'on' }, 'dnf')).toMatchObject({ enable: false, danger: true })
  })
})

describe('the panel', () => {
  let wrapper
  afterEach(() => {
    wrapper?.unmount()
    vi.clearAllMocks()
  })

  const makeSession = (overrides = {}) =>
    reactive({
      status: 'connected',
      connId: 'c1',
      info: { isRoot: false, fingerprint: 'SHA256:abc' },
      isRoot: false,
      profile: { id: 'p1', name: 'web-1', port: 22, username: 'ann', authMethod: 'key' },
      sys: { hostname: 'vm', systemd: false, pkg: 'apt' },
      jobs: [],
      sudo: vi.fn(async () => ROOT_PROBE),
      run: vi.fn(async () => USER_PROBE),
      job: vi.fn(async (title) => ({ title, status: 'success', output: 'SSH login settings applied\n' })),
      ...overrides,
    })

  it('without sudo rights the plain probe fills the rows and the warning names the user', async () => {
    const session = makeSession({ sudo: vi.fn(async () => Promise.reject(new Error('sudo: a password is required'))) })
    wrapper = mount(QuickActions, { props: { session, active: true } })
    await flushPromises()
    expect(session.run.mock.calls.map((call) => call[0])).toEqual([statusProbe, updatesProbe])
    expect(wrapper.text()).toContain('These actions need root. Log in as root, or give ann sudo rights.')
    expect(wrapper.findAll('.qa-row')).toHaveLength(10)
  })

  it('probes once per showing on a connection, not while hidden', async () => {
    const session = makeSession()
    wrapper = mount(QuickActions, { props: { session, active: false } })
    await flushPromises()
    expect(session.sudo).not.toHaveBeenCalled()
    await wrapper.setProps({ active: true })
    await flushPromises()
    const probes = () => session.sudo.mock.calls.filter((call) => call[0] === statusProbe).length
    expect(probes()).toBe(1)
    expect(wrapper.text()).not.toContain('need root')
    session.connId = 'c2'
    await flushPromises()
    expect(probes()).toBe(2)
  })

  it('fills the card before the slow count of pending updates, which follows', async () => {
    let answer
    const session = makeSession({
      sudo: vi.fn((script) =>
        script === updatesProbe ? new Promise((resolve) => (answer = resolve)) : Promise.resolve(ROOT_PROBE),
      ),
    })
    wrapper = mount(QuickActions, { props: { session, active: true } })
    await flushPromises()
    const updates = () => wrapper.find('[data-row="updates"]').text()
    expect(wrapper.findAll('.qa-row')).toHaveLength(10)
    expect(updates()).toContain('Checking…')
    answer('==updates\n3\n1\n1797416493\n')
    await flushPromises()
    expect(updates()).toContain('3 pending')
    expect(updates()).toContain('1 security update')
  })

  it('runs one action at a time, and a failure thrown inside one reaches the user', async () => {
    const session = makeSession()
    wrapper = mount(QuickActions, { props: { session, active: true } })
    await flushPromises()
    let fill
    formDialog.mockImplementationOnce(() => new Promise((resolve) => (fill = resolve)))
    session.run.mockResolvedValueOnce('Europe/Berlin\nUTC\n')
    const tz = wrapper.find('[data-row="tz"] button')
    await tz.trigger('click')
    await tz.trigger('click')
    await flushPromises()
    expect(formDialog).toHaveBeenCalledTimes(1)
    expect(wrapper.find('[data-row="host"] button').attributes('disabled')).toBeDefined()
    expect(tz.find('.spinner').exists()).toBe(true)
    fill({ tz: 'Europe/Berlin; reboot' })
    await flushPromises()
    expect(toast.err).toHaveBeenCalledWith(expect.objectContaining({ message: 'Invalid timezone' }))
    expect(session.job).not.toHaveBeenCalled()
    expect(wrapper.find('[data-row="host"] button').attributes('disabled')).toBeUndefined()
  })

  it('a login change that locks this app out is rolled back', async () => {
    const session = makeSession()
    wrapper = mount(QuickActions, { props: { session, active: true } })
    await flushPromises()
    formDialog.mockResolvedValueOnce({ root: 'no', pw: false })
    session.run.mockResolvedValueOnce('yes\n')
    api.testPort.mockRejectedValueOnce(new Error('Authentication failed'))
    await wrapper.find('[data-row="login"] button').trigger('click')
    await flushPromises()
    expect(session.job.mock.calls.map((call) => call[0])).toEqual([
      'SSH login security',
      'Roll back SSH login security',
    ])
    expect(String(session.job.mock.calls[0][1])).toContain('KbdInteractiveAuthentication no')
    expect(api.testPort).toHaveBeenCalledWith('p1', 22)
    expect(toast.err).toHaveBeenCalledWith('Login test failed (Authentication failed). Rolling back…')
    expect(confirmDialog).not.toHaveBeenCalled()
  })

  it('passwords off for a password login is refused before anything runs', async () => {
    const session = makeSession({ profile: { id: 'p1', port: 22, username: 'ann', authMethod: 'password' } })
    wrapper = mount(QuickActions, { props: { session, active: true } })
    await flushPromises()
    formDialog.mockResolvedValueOnce({ root: 'prohibit-password', pw: false })
    await wrapper.find('[data-row="login"] button').trigger('click')
    await flushPromises()
    expect(toast.err.mock.calls[0][0]).toMatch(/^This app logs in to the server with a password/)
    expect(session.job).not.toHaveBeenCalled()
  })
})
