import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { plugin, listen } from '../bridge.js'
import { toasts } from '../stores/toasts.js'
import { updater, checkForUpdates, installUpdate, startUpdater } from './updater.js'

vi.mock('../bridge.js', () => ({
  Channel: vi.fn((onMessage) => ({ onMessage })),
  listen: vi.fn(),
  plugin: vi.fn(),
}))

const offer = (version, rid) => ({ rid, version, currentVersion: '0.1.0', date: null, body: null })
let answers
beforeEach(() => {
  vi.clearAllMocks()
  toasts.splice(0)
  Object.assign(updater, {
    current: '0.1.0',
    update: null,
    checking: false,
    open: false,
    phase: 'idle',
    downloaded: 0,
    total: 0,
    error: '',
  })
  answers = {}
  plugin.mockImplementation((name) => (answers[name] ? answers[name]() : Promise.resolve(null)))
  listen.mockResolvedValue(() => {})
})
afterEach(() => vi.useRealTimers())

describe('checkForUpdates', () => {
  it('a manual check opens the dialog on an update, or says the version is the latest', async () => {
    answers['updater:check'] = () => Promise.resolve(offer('0.2.0', 1))
    await checkForUpdates(true)
    expect(updater.update.version).toBe('0.2.0')
    expect(updater.open).toBe(true)

    updater.open = false
    answers['updater:check'] = () => Promise.resolve(null)
    await checkForUpdates(true)
    expect(updater.update).toBe(null)
    expect(plugin).toHaveBeenCalledWith('updater:release', { rid: 1 })
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([['success', 'Tolvanrik 0.1.0 is the latest version.']])
  })

  it('a periodic check keeps the newest offer, releases the old one and opens nothing', async () => {
    answers['updater:check'] = () => Promise.resolve(offer('0.2.0', 1))
    await checkForUpdates()
    answers['updater:check'] = () => Promise.resolve(offer('0.3.0', 2))
    updater.phase = 'error'
    await checkForUpdates()
    expect(updater.update.rid).toBe(2)
    expect(updater.phase).toBe('idle')
    expect(updater.open).toBe(false)
    expect(plugin).toHaveBeenCalledWith('updater:release', { rid: 1 })
  })

  it('a failure is a toast when manual and a console warning otherwise', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    answers['updater:check'] = () => Promise.reject('Download of https://x failed: timeout')
    await checkForUpdates()
    expect(warn).toHaveBeenCalledWith('update check failed', 'Download of https://x failed: timeout')
    expect(toasts).toEqual([])
    await checkForUpdates(true)
    expect(toasts.map((t) => [t.kind, t.text])).toEqual([
      ['error', 'Could not check for updates: Download of https://x failed: timeout'],
    ])
    expect(updater.checking).toBe(false)
    warn.mockRestore()
  })

  it('an update this install cannot take is not offered; why is said once, again when something changed', async () => {
    localStorage.clear()
    const blocked =
      'Updates cannot be installed here: Tolvanrik replaces its own file in /opt/t, and this user cannot write to it.'
    const check = (version, rid, reason = blocked) => {
      answers['updater:check'] = () => Promise.resolve({ ...offer(version, rid), blocked: reason })
      return checkForUpdates()
    }
    const warnings = () => toasts.filter((t) => t.kind === 'warn').map((t) => t.text)
    await check('0.2.0', 1)
    expect(updater.update).toBe(null)
    expect(updater.open).toBe(false)
    expect(plugin).toHaveBeenCalledWith('updater:release', { rid: 1 })
    expect(warnings()).toEqual([`Tolvanrik 0.2.0 is available. ${blocked}`])
    // Six hours later: the same version for the same reason, so nothing more.
    await check('0.2.0', 2)
    expect(warnings()).toHaveLength(1)
    // A newer version is news.
    await check('0.3.0', 3)
    expect(warnings()).toEqual([`Tolvanrik 0.2.0 is available. ${blocked}`, `Tolvanrik 0.3.0 is available. ${blocked}`])
    // Asked for, it is said again, with no dialog to open.
    answers['updater:check'] = () => Promise.resolve({ ...offer('0.3.0', 4), blocked })
    await checkForUpdates(true)
    expect(warnings()).toHaveLength(3)
    expect(updater.open).toBe(false)
    // The folder became writable: offered as any update.
    await check('0.3.0', 5, null)
    expect(updater.update.rid).toBe(5)
    // And closed again later: that is a change worth saying.
    await check('0.3.0', 6)
    expect(updater.update).toBe(null)
    expect(warnings()).toHaveLength(4)
  })

  it('checks never overlap; a manual one during a download opens the dialog instead', async () => {
    let finish
    answers['updater:check'] = () => new Promise((resolve) => (finish = resolve))
    const first = checkForUpdates()
    await checkForUpdates(true)
    finish(offer('0.2.0', 1))
    await first
    expect(plugin.mock.calls.filter(([name]) => name === 'updater:check')).toHaveLength(1)

    answers['updater:downloadAndInstall'] = () => new Promise(() => {})
    installUpdate()
    expect(updater.phase).toBe('downloading')
    await checkForUpdates(true)
    expect(updater.open).toBe(true)
    expect(plugin.mock.calls.filter(([name]) => name === 'updater:check')).toHaveLength(1)
  })
})

describe('startUpdater', () => {
  it('reads the version, listens for check-updates, checks after 10 s and then every six hours', async () => {
    vi.useFakeTimers()
    answers['app:version'] = () => Promise.resolve('0.1.0')
    await startUpdater()
    expect(updater.current).toBe('0.1.0')
    expect(listen).toHaveBeenCalledWith('check-updates', expect.any(Function))
    const checks = () => plugin.mock.calls.filter(([name]) => name === 'updater:check').length
    await vi.advanceTimersByTimeAsync(9_999)
    expect(checks()).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(checks()).toBe(1)
    await vi.advanceTimersByTimeAsync(21_600_000)
    expect(checks()).toBe(2)

    answers['updater:check'] = () => Promise.resolve(offer('0.2.0', 1))
    listen.mock.calls[0][1]({ event: 'check-updates', payload: null })
    await flushPromises()
    expect(updater.open).toBe(true)
  })

  it('stops before scheduling anything when the version cannot be read', async () => {
    vi.useFakeTimers()
    answers['app:version'] = () => Promise.reject(new Error('no bridge'))
    await expect(startUpdater()).rejects.toThrow('no bridge')
    await vi.advanceTimersByTimeAsync(30_000)
    expect(listen).not.toHaveBeenCalled()
    expect(plugin.mock.calls.filter(([name]) => name === 'updater:check')).toHaveLength(0)
  })
})
