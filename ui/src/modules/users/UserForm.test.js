// The form reads the account again just before it writes, and writes
// nothing when the server's account is no longer the one shown.
import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { readFixture } from '../../testing/fixtures.js'
import { parseAccounts } from './accounts.js'
import UserForm from './UserForm.vue'

const probe = readFixture(import.meta.url, 'probe-root.txt')
const data = parseAccounts(probe)
const user = data.users.find((u) => u.name === 'tolvanrik-t-deploy')

function fakeSession(probeOutput) {
  const ran = []
  return {
    ran,
    profile: { username: 'someone' },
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
