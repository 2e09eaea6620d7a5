import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { api } from '../api.js'
import { plugin } from '../bridge.js'
import { tabStore } from '../stores/tabs.js'
import { toasts } from '../stores/toasts.js'
import ServerForm from './ServerForm.vue'

vi.mock('../api.js', () => ({ api: { serversSave: vi.fn(), serversList: vi.fn() } }))
vi.mock('../bridge.js', () => ({ plugin: vi.fn() }))

const stored = {
  id: 'p1',
  name: 'web',
  host: 'web.lan',
  port: 22,
  username: 'root',
  authMethod: 'password',
  keyPath: null,
  color: '#5cb88a',
  group: 'Prod',
  hasPassword: true,
  hasPassphrase: false,
  hasSudoPassword: true,
}

let wrapper
beforeEach(() => {
  vi.clearAllMocks()
  toasts.splice(0)
  Object.assign(tabStore, { servers: [], tabs: [], activeId: null, loaded: true })
  api.serversList.mockResolvedValue([])
})
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

const open = (server = null) => {
  wrapper = mount(ServerForm, { props: { server }, attachTo: document.body })
}
const $ = (selector) => document.querySelector(selector)
const input = (label) =>
  [...document.querySelectorAll('.field')]
    .find((f) => f.querySelector('label, .caption')?.textContent === label)
    ?.querySelector('input')
const primary = () => $('.modal-footer .btn.primary')
async function type(label, value) {
  const el = input(label)
  el.value = value
  el.dispatchEvent(new Event('input'))
  await flushPromises()
}
const segment = async (label) => {
  ;[...document.querySelectorAll('.server-form-segments .btn')].find((b) => b.textContent.trim() === label).click()
  await flushPromises()
}

describe('ServerForm', () => {
  it('a new password profile needs a password before it can be added', async () => {
    open()
    expect($('.modal-title').textContent).toBe('Add server')
    expect(document.activeElement).toBe(input('Name'))
    await type('Host', 'web.lan')
    expect(primary().textContent.trim()).toBe('Add server')
    expect(primary().disabled).toBe(true)
    $('.server-form').dispatchEvent(new Event('submit'))
    await flushPromises()
    expect(api.serversSave).not.toHaveBeenCalled()
    await type('Password', 'pw')
    expect(primary().disabled).toBe(false)
  })

  it('editing keeps a blank stored password and switching to a key deletes it', async () => {
    api.serversSave.mockImplementation(async (input) => ({
      ...stored,
      authMethod: input.authMethod,
      hasPassword: false,
    }))
    open(stored)
    expect($('.modal-title').textContent).toBe('Edit web')
    expect(input('Password').placeholder).toBe('•••••••• (saved, leave blank to keep)')
    expect(primary().disabled).toBe(false)
    await segment('Private key')
    expect(input('Key passphrase (if encrypted)').placeholder).toBe('None')
    $('.server-form').dispatchEvent(new Event('submit'))
    await flushPromises()
    expect(api.serversSave).toHaveBeenCalledWith({
      id: 'p1',
      name: 'web',
      host: 'web.lan',
      port: 22,
      username: 'root',
      authMethod: 'key',
      keyPath: '~/.ssh/id_ed25519',
      color: '#5cb88a',
      group: 'Prod',
      password: '',
    })
    expect(wrapper.emitted('saved')[0][0]).toMatchObject({ authMethod: 'key', hasPassword: false })
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('offers removing a stored sudo password and sends the deletion', async () => {
    api.serversSave.mockResolvedValue(stored)
    open(stored)
    expect(input('Sudo password (optional)').placeholder).toBe('•••••••• (saved, leave blank to keep)')
    const remove = [...document.querySelectorAll('.checkbox')].find(
      (c) => c.textContent.trim() === 'Remove saved sudo password',
    )
    remove.querySelector('input').click()
    await flushPromises()
    primary().click()
    await flushPromises()
    expect(api.serversSave.mock.calls[0][0]).toMatchObject({ sudoPassword: '' })
    expect(api.serversSave.mock.calls[0][0]).not.toHaveProperty('password')
  })

  it('a failed save shows the error and keeps the form', async () => {
    api.serversSave.mockRejectedValue('Keychain error: locked')
    open(stored)
    await type('Password', 'new')
    primary().click()
    await flushPromises()
    expect(toasts.map((t) => t.text)).toEqual(['Keychain error: locked'])
    expect(wrapper.emitted('close')).toBeUndefined()
    expect(input('Password').value).toBe('new')
  })

  it('refuses a port that is not a whole number from 1 to 65535, with a message', async () => {
    open(stored)
    const message = () => $('.server-form-problem')?.textContent.trim() ?? ''
    for (const [typed, said] of [
      ['22.5', 'The port is a whole number from 1 to 65535.'],
      ['65536', 'The port is a whole number from 1 to 65535.'],
      ['', 'Enter a port from 1 to 65535.'],
    ]) {
      await type('Port', typed)
      expect(message()).toBe(said)
      expect(input('Port').getAttribute('aria-invalid')).toBe('true')
      expect(primary().disabled).toBe(true)
      // Enter in a field submits like the button: nothing is saved.
      $('.server-form').dispatchEvent(new Event('submit'))
      await flushPromises()
      expect(api.serversSave).not.toHaveBeenCalled()
    }
    await type('Port', '2222')
    expect(message()).toBe('')
    expect(primary().disabled).toBe(false)
  })

  it('a second click or Enter while saving saves once; the button shows the save running', async () => {
    let finish
    api.serversSave.mockImplementation(() => new Promise((resolve) => (finish = resolve)))
    open(stored)
    primary().click()
    $('.server-form').dispatchEvent(new Event('submit'))
    primary().click()
    await flushPromises()
    expect(api.serversSave).toHaveBeenCalledTimes(1)
    expect(primary().disabled).toBe(true)
    expect(primary().querySelector('.spinner')).not.toBe(null)
    finish({ ...stored })
    await flushPromises()
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('Browse puts the chosen key file into the field', async () => {
    plugin.mockResolvedValue('/home/ann/.ssh/id_rsa')
    open({ ...stored, authMethod: 'key', keyPath: '/old' })
    $('button[title="Browse"]').click()
    await flushPromises()
    expect(plugin).toHaveBeenCalledWith('dialog:open', {
      multiple: false,
      directory: false,
      title: 'Select private key',
    })
    expect(input('Private key file').value).toBe('/home/ann/.ssh/id_rsa')
  })

  it.each([
    ['password', 'Defaults to the login password'],
    ['agent', 'Only needed for non-root users'],
  ])('the sudo placeholder for %s without a stored one', async (method, placeholder) => {
    open({ ...stored, authMethod: method, hasSudoPassword: false })
    expect(input('Sudo password (optional)').placeholder).toBe(placeholder)
  })
})
