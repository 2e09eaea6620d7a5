// The form reads the account again just before it writes, and writes
// nothing when the server's account is no longer the one shown.
import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { readFixture } from '../../testing/fixtures.js'
import { dialogs, settleDialog } from '../../stores/dialogs.js'
import { parseAccounts } from './accounts.js'
import UserForm from './UserForm.vue'

const probe = readFixture(import.meta.url, 'probe-root.txt')
const data = parseAccounts(probe)
const user = data.users.find((u) => u.name === 'tolvanrik-t-deploy')

function fakeSession(probeOutput, username = 'someone') {
  const ran = []
  return {
    ran,
    profile: { username },
    sudo: async (command) => {
      const text = String(command)
      if (text.startsWith("echo '==passwd'")) return probeOutput
      ran.push(text)
      return ''
    },
    run: async () => probeOutput,
    withTempFiles: async (contents, fn) => fn(contents.map((_, i) => `/private/${i}`)),
  }
}

async function saveWithName(session, gecos) {
  const form = mount(UserForm, { props: { session, data, user }, attachTo: document.body })
  const input = document.querySelector('#uf-gecos')
  input.value = gecos
  input.dispatchEvent(new Event('input'))
  await flushPromises()
  const button = [...document.querySelectorAll('.modal-footer button')].find((b) => b.textContent.includes('Save'))
  button.click()
  await flushPromises()
  const banner = document.querySelector('.user-form .alert')?.textContent ?? ''
  const emitted = form.emitted('saved')
  form.unmount()
  return { banner, emitted }
}

describe('saving an edit', () => {
  it('writes when the account is as shown', async () => {
    const session = fakeSession(probe)
    const { banner, emitted } = await saveWithName(session, 'New Name')
    expect(banner).toBe('')
    expect(session.ran).toEqual(["set -e\nusermod -c 'New Name' -- 'tolvanrik-t-deploy'"])
    expect(emitted).toEqual([['tolvanrik-t-deploy']])
  })

  it('refuses when the account changed on the server meanwhile', async () => {
    const session = fakeSession(
      probe.replace(':/home/tolvanrik-t-deploy:/bin/bash', ':/home/tolvanrik-t-deploy:/bin/sh'),
    )
    const { banner, emitted } = await saveWithName(session, 'New Name')
    expect(banner).toContain('tolvanrik-t-deploy was changed on the server since the form was opened')
    expect(session.ran).toEqual([])
    expect(emitted).toBeUndefined()
  })
})

describe('editing the account this tab is logged in as', () => {
  it('asks first, naming the effect, and writes nothing when that is cancelled', async () => {
    dialogs.splice(0)
    const session = fakeSession(probe, 'tolvanrik-t-deploy')
    const form = mount(UserForm, { props: { session, data, user }, attachTo: document.body })
    const select = document.querySelector('#uf-shell')
    select.value = '/usr/sbin/nologin'
    select.dispatchEvent(new Event('change'))
    await flushPromises()
    const save = () => document.querySelector('.modal-footer .btn.primary').click()
    save()
    await flushPromises()
    save()
    await flushPromises()
    // The second click found the save running: one question only.
    expect(dialogs).toHaveLength(1)
    expect(dialogs[0]).toMatchObject({
      title: 'Change tolvanrik-t-deploy, the account you are connected with?',
      danger: true,
    })
    expect(dialogs[0].message).toContain('The shell /usr/sbin/nologin runs no commands')
    settleDialog(dialogs[0].id, null)
    await flushPromises()
    expect(session.ran).toEqual([])
    expect(form.emitted('saved')).toBeUndefined()

    save()
    await flushPromises()
    settleDialog(dialogs[0].id, {})
    await flushPromises()
    expect(session.ran).toEqual(["set -e\nusermod -s '/usr/sbin/nologin' -- 'tolvanrik-t-deploy'"])
    expect(form.emitted('saved')).toEqual([['tolvanrik-t-deploy']])
    form.unmount()
  })
})
