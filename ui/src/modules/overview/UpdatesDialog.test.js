// Stopping a running upgrade asks first: killing apt or dnf halfway can leave
// packages half-configured.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive } from 'vue'

vi.mock('../../stores/dialogs.js', async (original) => ({ ...(await original()), confirmDialog: vi.fn() }))
const { confirmDialog } = await import('../../stores/dialogs.js')
const UpdatesDialog = (await import('./UpdatesDialog.vue')).default

const LISTING = 'libc6/bookworm 2.36-9+deb12u9 amd64 [upgradable from: 2.36-9+deb12u8]\n'

function fakeSession() {
  const session = reactive({
    pkg: 'apt',
    jobs: [],
    sudo: vi.fn(async () => LISTING),
    run: vi.fn(async () => LISTING),
    job: vi.fn((title) => {
      session.jobs.unshift({ id: 'j1', title, status: 'running', output: 'Unpacking libc6 ...\n' })
      return new Promise(() => {})
    }),
    cancelJob: vi.fn(),
  })
  return session
}

describe('the updates dialog', () => {
  let wrapper
  afterEach(() => wrapper?.unmount())
  // The modal is drawn at the end of the page's body.
  const click = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text).click()

  it('asks before stopping a running upgrade, and stops it only when the user agrees', async () => {
    const session = fakeSession()
    wrapper = mount(UpdatesDialog, { props: { session, status: { tools: new Set() } }, attachTo: document.body })
    await flushPromises()
    click('Upgrade all')
    await flushPromises()
    expect(session.job).toHaveBeenCalledTimes(1)

    confirmDialog.mockResolvedValueOnce(false)
    click('Cancel')
    await flushPromises()
    expect(confirmDialog.mock.calls[0][1]).toMatch(/^Stopping an upgrade can leave packages half-configured/)
    expect(session.cancelJob).not.toHaveBeenCalled()

    confirmDialog.mockResolvedValueOnce(true)
    click('Cancel')
    await flushPromises()
    expect(session.cancelJob).toHaveBeenCalledWith('j1')
  })
})
