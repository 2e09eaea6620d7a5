import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { plugin } from '../bridge.js'
import { tabStore } from '../stores/tabs.js'
import { updater, checkForUpdates } from './updater.js'
import UpdateDialog from './UpdateDialog.vue'

// The core's side: one offer, and an install whose progress the test sends.
let install
vi.mock('../bridge.js', () => ({
  Channel: vi.fn((onMessage) => ({ onMessage })),
  listen: vi.fn(() => Promise.resolve(() => {})),
  plugin: vi.fn(),
}))

const OFFER = {
  rid: 1,
  version: '0.2.0',
  currentVersion: '0.1.0',
  date: '2024-05-01T10:00:00Z',
  body: 'Faster transfers.\nFewer reconnects.',
}

let wrapper
beforeEach(async () => {
  vi.clearAllMocks()
  Object.assign(updater, { update: null, open: false, phase: 'idle', downloaded: 0, total: 0, error: '' })
  Object.assign(tabStore, { tabs: [], activeId: null })
  install = null
  plugin.mockImplementation((name, args) => {
    if (name === 'updater:check') return Promise.resolve(OFFER)
    if (name === 'updater:downloadAndInstall')
      return new Promise((resolve, reject) => {
        install = { send: args.onEvent.onMessage, resolve, reject }
      })
    return Promise.resolve(null)
  })
  await checkForUpdates(true)
  wrapper = mount(UpdateDialog, { attachTo: document.body })
})
afterEach(() => {
  wrapper.unmount()
  document.body.innerHTML = ''
})

const $ = (selector) => document.querySelector(selector)
const buttons = () => [...document.querySelectorAll('.modal-footer button')]
const startInstall = async () => {
  buttons()[1].click()
  await flushPromises()
}

describe('UpdateDialog', () => {
  it('shows the new version, the running one with the release date, and the notes', () => {
    expect($('.modal-title').textContent).toBe('Update available')
    expect($('.update-title').textContent).toBe('Tolvanrik 0.2.0')
    expect($('.update-head .muted').textContent).toBe(
      `You have 0.1.0 · released ${new Date(OFFER.date).toLocaleDateString()}`,
    )
    expect($('.update-notes').textContent).toBe(OFFER.body)
    expect(buttons().map((b) => [b.textContent.trim(), b.disabled])).toEqual([
      ['Later', false],
      ['Install and restart', false],
    ])
  })

  it.each(['May the first', 'not a date', '2024-13-45'])('leaves a date it cannot read (%j) out', async (date) => {
    updater.update = { ...updater.update, date }
    await flushPromises()
    expect($('.update-head .muted').textContent).toBe('You have 0.1.0')
  })

  it('downloads with a filled bar, installs, then restarts', async () => {
    await startInstall()
    expect(plugin).toHaveBeenCalledWith('updater:downloadAndInstall', { rid: 1, onEvent: expect.anything() })
    install.send({ event: 'Started', data: { contentLength: 2048 } })
    install.send({ event: 'Progress', data: { chunkLength: 512 } })
    await flushPromises()
    expect($('.update-bar .bar').style.width).toBe('25%')
    expect($('.update-progress .muted').textContent).toBe('Downloading… 512 B of 2.0 KB')
    expect(buttons().every((b) => b.disabled)).toBe(true)
    expect($('.modal-close')).toBe(null)

    install.send({ event: 'Progress', data: { chunkLength: 1536 } })
    await flushPromises()
    expect($('.update-bar .bar').style.width).toBe('100%')
    install.send({ event: 'Finished' })
    await flushPromises()
    expect($('.update-progress')).toBe(null)
    expect($('.update-installing').textContent.trim()).toBe('Installing and restarting…')

    install.resolve(null)
    await flushPromises()
    expect(plugin).toHaveBeenLastCalledWith('process:relaunch')
  })

  it('slides the bar and shows only the received size when no length is announced', async () => {
    await startInstall()
    install.send({ event: 'Started', data: { contentLength: null } })
    install.send({ event: 'Progress', data: { chunkLength: 3 * 1024 * 1024 } })
    await flushPromises()
    expect($('.update-bar').classList.contains('sliding')).toBe(true)
    expect($('.update-bar .bar').style.width).toBe('')
    expect($('.update-progress .muted').textContent).toBe('Downloading… 3.0 MB')
  })

  it('shows a failure and offers to try again, which starts afresh', async () => {
    await startInstall()
    install.send({ event: 'Started', data: { contentLength: 100 } })
    install.send({ event: 'Progress', data: { chunkLength: 60 } })
    install.reject('The update was not installed: The signature does not match the file')
    await flushPromises()
    expect($('.alert.danger').textContent).toBe('The update was not installed: The signature does not match the file')
    expect(buttons().map((b) => [b.textContent.trim(), b.disabled])).toEqual([
      ['Later', false],
      ['Try again', false],
    ])
    expect(plugin).not.toHaveBeenCalledWith('process:relaunch')

    await startInstall()
    expect(updater.downloaded).toBe(0)
    expect($('.alert.danger')).toBe(null)
    expect($('.update-progress .muted').textContent).toBe('Downloading… 0 B')
  })

  it.each([
    [[], null],
    [[{ kind: 'local' }], 'Tolvanrik restarts to finish the update. 1 open tab will close.'],
    [
      [
        { kind: 'server', jobs: [{ status: 'running' }, { status: 'success' }, { status: 'running' }] },
        { kind: 'server', jobs: [{ status: 'running' }] },
      ],
      'Tolvanrik restarts to finish the update. 2 open tabs will close, and 3 running tasks will stop.',
    ],
    [
      [{ kind: 'server', jobs: [{ status: 'running' }] }],
      'Tolvanrik restarts to finish the update. 1 open tab will close, and 1 running task will stop.',
    ],
  ])('warns before restarting with open tabs %#', async (tabs, text) => {
    tabStore.tabs = tabs
    await flushPromises()
    expect($('.alert.warn')?.textContent ?? null).toBe(text)
  })

  it('Later and Escape close while idle, nothing closes it while busy', async () => {
    buttons()[0].click()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(wrapper.emitted('close')).toHaveLength(2)
    await startInstall()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(wrapper.emitted('close')).toHaveLength(2)
  })
})
