import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import Database from './Database.vue'
import { fakeSession } from '../../testing/fakeSession.js'
import { DETECT_COMMAND } from './engines.js'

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

describe('an engine that is not installed', () => {
  it('offers MariaDB first and MySQL beside it, and MongoDB only where its repository can be added', async () => {
    const session = fakeSession({ pkg: 'zypper' })
    session.answer(DETECT_COMMAND, '==mysql\n==postgres\n==mongo\n')
    const page = mount(Database, { props: { session, active: true } })
    await flushPromises()
    const buttons = () => page.findAll('.empty-state-actions button').map((b) => [b.text(), b.element.disabled])
    expect(page.find('.empty-state-title').text()).toBe('MySQL is not installed')
    expect(buttons()).toEqual([
      ['Install MariaDB', false],
      ['Install MySQL', false],
    ])
    await page.findAll('[role=tab]')[2].trigger('click')
    await flushPromises()
    expect(page.find('.empty-state-title').text()).toBe('MongoDB is not installed')
    expect(buttons()).toEqual([['Install MongoDB', true]])
    page.unmount()
  })
})
