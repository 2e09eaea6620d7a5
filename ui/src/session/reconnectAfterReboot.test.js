import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { reactive } from 'vue'
import { api } from '../api.js'
import { dialogs } from '../stores/dialogs.js'
import { toasts } from '../stores/toasts.js'
import { tabStore } from '../stores/tabs.js'
import { ServerSession } from './ServerSession.js'
import { reconnectAfterReboot, REBOOTING } from './reconnectAfterReboot.js'

vi.mock('../api.js', () => ({
  api: { connect: vi.fn(), disconnect: vi.fn(), exec: vi.fn(), isConnected: vi.fn(), hostTrust: vi.fn() },
}))

const BOOT_ID = "cat /proc/sys/kernel/random/boot_id 2>/dev/null || awk '/^btime/ {print $2}' /proc/stat"
const profile = { id: 'p1', name: 'web-1', host: '10.0.0.5', port: 22, username: 'root' }
let session
let bootId

beforeEach(() => {
  vi.useFakeTimers()
  vi.clearAllMocks()
  dialogs.splice(0)
  toasts.splice(0)
  session = reactive(new ServerSession(profile))
  session.status = 'connected'
  Object.assign(tabStore, { tabs: [session], activeId: session.id })
  bootId = 'old-boot'
  api.connect.mockResolvedValue({ isRoot: true, home: '/root', fingerprint: 'f' })
  api.disconnect.mockResolvedValue(null)
  api.isConnected.mockResolvedValue(true)
  api.exec.mockImplementation(async (_c, cmd) => ({
    code: 0,
    stdout: cmd === BOOT_ID ? `${bootId}\n` : '',
    stderr: '',
  }))
})
afterEach(() => vi.useRealTimers())

const backOnline = () => toasts.filter((t) => t.text === 'web-1 is back online')

describe('reconnectAfterReboot', () => {
  it('disconnects after 4 s and is back online no sooner than 14 s', async () => {
    bootId = 'new-boot'
    const done = reconnectAfterReboot(session, 'old-boot', BOOT_ID)
    await vi.advanceTimersByTimeAsync(3999)
    expect(api.disconnect).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect([session.status, session.error]).toEqual(['disconnected', REBOOTING])
    await vi.advanceTimersByTimeAsync(9999)
    expect(api.connect).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    await done
    expect(session.status).toBe('connected')
    expect(backOnline()).toHaveLength(1)
  })

  it('retries every 5 s while the old boot is still reported', async () => {
    const done = reconnectAfterReboot(session, 'old-boot', BOOT_ID)
    await vi.advanceTimersByTimeAsync(14_000)
    expect(api.connect).toHaveBeenCalledTimes(1)
    expect([session.status, session.error]).toEqual(['disconnected', REBOOTING])
    await vi.advanceTimersByTimeAsync(5000)
    expect(api.connect).toHaveBeenCalledTimes(2)
    bootId = 'new-boot'
    await vi.advanceTimersByTimeAsync(5000)
    await done
    expect(api.connect).toHaveBeenCalledTimes(3)
    expect(backOnline()).toHaveLength(1)
  })

  it('swallows failed connects and gives up after 8 minutes', async () => {
    api.connect.mockRejectedValue('Connection refused')
    const done = reconnectAfterReboot(session, 'old-boot', BOOT_ID)
    await vi.advanceTimersByTimeAsync(14_000 + 475_000)
    expect([session.status, session.error]).toEqual(['disconnected', REBOOTING])
    await vi.advanceTimersByTimeAsync(10_000)
    await done
    expect(session.error).toBe('The server did not come back within 8 minutes.')
    expect(api.connect).toHaveBeenCalledTimes(96)
    expect(toasts).toHaveLength(0)
  })

  it.each([
    ['an empty previous boot id', '', () => {}],
    ['an unreadable boot id', 'old-boot', () => api.exec.mockResolvedValue({ code: 1, stdout: '', stderr: 'denied' })],
  ])('with %s the first connect counts as back online', async (_what, previous, arrange) => {
    arrange()
    const done = reconnectAfterReboot(session, previous, BOOT_ID)
    await vi.advanceTimersByTimeAsync(14_000)
    await done
    expect(api.connect).toHaveBeenCalledTimes(1)
    expect(backOnline()).toHaveLength(1)
  })

  it('hands a host-key change to the user', async () => {
    api.connect.mockRejectedValue('HOST_KEY_MISMATCH:SHA256:new')
    reconnectAfterReboot(session, 'old-boot', BOOT_ID)
    await vi.advanceTimersByTimeAsync(14_000)
    expect(dialogs.map((d) => d.title)).toEqual(['Host key changed!'])
  })

  it.each([
    ['the tab is closed', () => tabStore.tabs.splice(0)],
    ['another connect is under way', () => (session.status = 'connecting')],
  ])('stops when %s', async (_what, act) => {
    const done = reconnectAfterReboot(session, 'old-boot', BOOT_ID)
    await vi.advanceTimersByTimeAsync(5000)
    act()
    await vi.advanceTimersByTimeAsync(10_000)
    await done
    expect(api.connect).not.toHaveBeenCalled()
    expect(session.error).toBe(REBOOTING)
  })
})

describe('a tab closed during the reconnect', () => {
  it('is not celebrated when it closes while the connect is under way', async () => {
    bootId = 'new-boot'
    api.connect.mockImplementation(async () => {
      session.closed = true
      tabStore.tabs.splice(0)
      return { isRoot: true, home: '/root', fingerprint: 'f' }
    })
    const done = reconnectAfterReboot(session, 'old-boot', BOOT_ID)
    await vi.runAllTimersAsync()
    await done
    expect(backOnline()).toEqual([])
  })
})
