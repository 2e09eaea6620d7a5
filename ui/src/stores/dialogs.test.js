import { describe, it, expect, beforeEach, afterEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { dialogs, openDialog, confirmDialog, promptDialog, formDialog } from './dialogs.js'
import DialogHost from '../components/DialogHost.vue'

let host
beforeEach(() => {
  dialogs.splice(0)
  host = mount(DialogHost, { attachTo: document.body })
})
afterEach(() => {
  host.unmount()
  document.body.innerHTML = ''
})

const modals = () => [...document.querySelectorAll('.modal')]
const top = () => modals().at(-1)
const button = (modal, label) =>
  [...modal.querySelectorAll('.modal-footer button')].find((b) => b.textContent.trim() === label)
const field = (modal, key) => modal.querySelector(`[id$="-${key}"]`)

async function type(element, value) {
  element.value = value
  element.dispatchEvent(new Event('input'))
  await nextTick()
}
async function press(target, key) {
  target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }))
  await nextTick()
}

describe('confirmDialog', () => {
  it.each([
    ['the confirm button', (m) => button(m, 'Delete').click(), true],
    ['the Cancel button', (m) => button(m, 'Cancel').click(), false],
    ['the close button', (m) => m.querySelector('.modal-close').click(), false],
    ['Escape', () => press(window, 'Escape'), false],
    [
      'a press on the backdrop',
      (m) => m.parentElement.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })),
      false,
    ],
  ])('answers %s with %s', async (_how, act, answer) => {
    const result = confirmDialog('Delete server', 'Remove "web-1"?\nIts secrets go too.', {
      danger: true,
      confirmText: 'Delete',
    })
    await nextTick()
    const modal = top()
    expect(modal.getAttribute('role')).toBe('dialog')
    expect(modal.style.width).toBe('420px')
    expect(modal.querySelector('.dialog-message').textContent).toBe('Remove "web-1"?\nIts secrets go too.')
    expect(button(modal, 'Delete').className).toContain('danger-solid')
    await act(modal)
    await expect(result).resolves.toBe(answer)
    await nextTick()
    expect(modals()).toHaveLength(0)
  })

  it('labels a plain confirmation "Confirm" with the primary style', async () => {
    confirmDialog('Reboot', 'Reboot now?')
    await nextTick()
    expect(button(top(), 'Confirm').className).toContain('primary')
  })

  it('a press inside the dialog does not cancel it', async () => {
    confirmDialog('Reboot', 'Reboot now?')
    await nextTick()
    top()
      .querySelector('.modal-body')
      .dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await nextTick()
    expect(dialogs).toHaveLength(1)
  })

  it('shows two at once; answering the upper one leaves the lower one open', async () => {
    const first = confirmDialog('First', 'one')
    const second = confirmDialog('Second', 'two')
    await nextTick()
    expect(modals().map((m) => m.querySelector('.modal-title').textContent)).toEqual(['First', 'Second'])
    button(top(), 'Confirm').click()
    await expect(second).resolves.toBe(true)
    await nextTick()
    expect(modals().map((m) => m.querySelector('.modal-title').textContent)).toEqual(['First'])
    button(top(), 'Cancel').click()
    await expect(first).resolves.toBe(false)
  })

  it('Escape closes every open closable dialog at once', async () => {
    const results = [confirmDialog('Outer', 'a'), confirmDialog('Inner', 'b')]
    await nextTick()
    await press(window, 'Escape')
    await expect(Promise.all(results)).resolves.toEqual([false, false])
  })
})

describe('promptDialog', () => {
  it('cannot be confirmed while the text is blank', async () => {
    const result = promptDialog('Rename', 'New name', '   ', { placeholder: 'name', confirmText: 'Rename' })
    await nextTick()
    const modal = top()
    const input = field(modal, 'v')
    expect(input.value).toBe('   ')
    expect(input.placeholder).toBe('name')
    expect(document.activeElement).toBe(input)
    expect(button(modal, 'Rename').disabled).toBe(true)
    modal.querySelector('form').dispatchEvent(new Event('submit', { cancelable: true }))
    await nextTick()
    expect(dialogs).toHaveLength(1)

    await type(input, 'backup.conf')
    expect(button(modal, 'Rename').disabled).toBe(false)
    modal.querySelector('form').dispatchEvent(new Event('submit', { cancelable: true }))
    await expect(result).resolves.toBe('backup.conf')
  })

  it('resolves null when cancelled', async () => {
    const result = promptDialog('Rename', 'New name', 'a')
    await nextTick()
    button(top(), 'Cancel').click()
    await expect(result).resolves.toBeNull()
  })

  it('turns off spelling, completion and capitals in one-line fields', async () => {
    promptDialog('Rename', 'New name')
    await nextTick()
    const input = field(top(), 'v')
    expect(input.getAttribute('spellcheck')).toBe('false')
    expect(input.getAttribute('autocomplete')).toBe('off')
    expect(input.getAttribute('autocapitalize')).toBe('off')
  })
})

describe('formDialog', () => {
  const fields = () => [
    { key: 'name', label: 'User name', required: true },
    { key: 'uid', label: 'User id', type: 'number' },
    {
      key: 'shell',
      label: 'Shell',
      type: 'select',
      value: '/bin/bash',
      options: [
        { value: '/bin/bash', label: 'bash' },
        { value: '/bin/sh', label: 'sh' },
      ],
    },
    { key: 'sudo', label: 'Administrator', type: 'checkbox' },
    { key: 'keys', label: 'Keys', type: 'textarea', placeholder: 'ssh-ed25519 …', hint: 'One key a line' },
    { key: 'password', label: 'Password', type: 'password', generate: () => 'Gen3rated' },
  ]

  it('starts with the given values, else empty, a checkbox unchecked, and resolves a copy', async () => {
    const result = formDialog('New user', fields(), { confirmText: 'Create' })
    await nextTick()
    const modal = top()
    expect(modal.style.width).toBe('460px')
    expect(field(modal, 'uid').type).toBe('number')
    expect(field(modal, 'password').type).toBe('password')
    expect(field(modal, 'keys').getAttribute('rows')).toBe('6')
    expect(modal.querySelector('.hint').textContent).toBe('One key a line')
    expect(modal.querySelector('.checkbox').textContent.trim()).toBe('Administrator')
    await type(field(modal, 'name'), 'deploy')
    button(modal, 'Create').click()
    await expect(result).resolves.toEqual({
      name: 'deploy',
      uid: '',
      shell: '/bin/bash',
      sudo: false,
      keys: '',
      password: '',
    })
  })

  it('holds a typed number as a number and fills a field by Generate', async () => {
    const result = formDialog('New user', fields())
    await nextTick()
    const modal = top()
    await type(field(modal, 'name'), 'deploy')
    await type(field(modal, 'uid'), '1005')
    modal.querySelector('button[title="Generate"]').click()
    await nextTick()
    expect(field(modal, 'password').value).toBe('Gen3rated')
    button(modal, 'Save').click()
    const values = await result
    expect(values.uid).toBe(1005)
    expect(values.password).toBe('Gen3rated')
  })

  it('passes other request keys through openDialog', async () => {
    const result = openDialog({ title: 'Plain', message: 'Go on?' })
    await nextTick()
    expect(top().style.width).toBe('420px')
    button(top(), 'Confirm').click()
    await expect(result).resolves.toEqual({})
  })
})
