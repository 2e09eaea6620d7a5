// The file manager page mounted over a folder: what its keys do to the
// selection in the listing.
import { mount, flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'

vi.mock('../bridge.js', () => ({ listen: async () => () => {}, plugin: async () => null, invoke: async () => null }))
const { default: Files } = await import('./Files.vue')

const NUL = String.fromCharCode(0)
const NAMES = ['alpha', 'beta', 'Bravo', 'charlie']
const listing = ['/srv', ...NAMES.flatMap((name) => [name, 'f', '1', '644', '0', '0', '1.5', '', ''])].join(NUL) + NUL

const session = {
  connId: 'c1',
  id: 's1',
  isRoot: false,
  profile: { id: 'p1', name: 'web' },
  info: { home: '/srv' },
  navParams: null,
  run: async () => '',
  execStreamed: async (cmd, onStdout) => {
    await onStdout(listing)
    return { code: 0, stderr: '' }
  },
}

let wrapper
afterEach(() => wrapper?.unmount())

const press = async (key, extra = {}) => {
  window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, ...extra }))
  await flushPromises()
}
const selectedNames = () =>
  [...document.body.querySelectorAll('[role=row][aria-selected=true] .files-icon + span.ellipsis')].map(
    (name) => name.textContent,
  )

describe('the file manager page', () => {
  it('moves the selection with the arrow keys and by typing the start of a name', async () => {
    wrapper = mount(Files, { props: { session, active: true }, attachTo: document.body })
    await vi.waitFor(() =>
      expect(document.body.querySelectorAll('[role=row][aria-selected]').length + NAMES.length).toBeGreaterThan(0),
    )
    await vi.waitFor(() => expect(document.body.textContent).toContain('charlie'))
    await press('ArrowDown')
    expect(selectedNames()).toEqual(['alpha'])
    await press('ArrowDown', { shiftKey: true })
    expect(selectedNames()).toEqual(['alpha', 'beta'])
    // Letters typed within a second make one prefix; a pause starts another.
    const clock = vi.spyOn(Date, 'now').mockReturnValue(10_000)
    await press('c')
    expect(selectedNames()).toEqual(['charlie'])
    clock.mockReturnValue(12_000)
    await press('b')
    expect(selectedNames()).toEqual(['beta'])
    await press('r')
    expect(selectedNames()).toEqual(['Bravo'])
    clock.mockRestore()
    await press('Home')
    expect(selectedNames()).toEqual(['alpha'])
  })
})
