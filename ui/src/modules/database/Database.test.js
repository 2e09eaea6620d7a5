import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import Database from './Database.vue'

describe('the Databases page', () => {
  it('a first detection that fails shows its error, not a detection that never ends', async () => {
    const session = {
      sys: { systemd: false },
      isDebian: true,
      run: async () => {
        throw new Error('me is not in the sudoers file.')
      },
    }
    const page = mount(Database, { props: { session, active: true } })
    await flushPromises()
    expect(page.find('.alert.danger').text()).toBe('me is not in the sudoers file.')
    expect(page.text()).not.toContain('Detecting database servers')
    expect(page.text()).not.toContain('is not installed')
    page.unmount()
  })
})
