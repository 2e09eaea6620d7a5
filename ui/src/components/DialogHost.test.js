// Dialogs belong to their tab: shown only while it is, and gone with it.
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { confirmDialog, dialogs } from '../stores/dialogs.js'
import { closeAppTab, tabStore } from '../stores/tabs.js'
import DialogHost from './DialogHost.vue'

vi.mock('../api.js', () => ({ api: {} }))

let host
beforeEach(() => {
  dialogs.splice(0)
  Object.assign(tabStore, {
    tabs: [
      { kind: 'local', id: 'a' },
      { kind: 'local', id: 'b' },
    ],
    activeId: 'a',
  })
  host = mount(DialogHost, { attachTo: document.body })
})
afterEach(() => host.unmount())

const backdrop = () => document.querySelector('.modal-backdrop')
const shown = () => backdrop() !== null && backdrop().style.display !== 'none'

describe('a dialog of a tab', () => {
  it('hides while another tab is shown, and comes back with its tab', async () => {
    const answer = confirmDialog('Delete?', 'Really?')
    await nextTick()
    expect(shown()).toBe(true)
    tabStore.activeId = 'b'
    await nextTick()
    expect(shown()).toBe(false)
    // Escape in the other tab does not answer it.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(dialogs).toHaveLength(1)
    tabStore.activeId = 'a'
    await nextTick()
    expect(shown()).toBe(true)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await expect(answer).resolves.toBe(false)
  })

  it('is answered as cancelled when its tab closes', async () => {
    const answer = confirmDialog('Delete?', 'Really?')
    await closeAppTab('a')
    await expect(answer).resolves.toBe(false)
    expect(dialogs).toHaveLength(0)
  })
})
