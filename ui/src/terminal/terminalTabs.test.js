import { describe, it, expect } from 'vitest'
import { createTabsState, openTab, closeTab, takeRequests, ensureTab, tabTooltip } from './terminalTabs.js'

const titles = (state) => state.tabs.map((tab) => tab.title)
const activeTitle = (state) => state.tabs.find((tab) => tab.id === state.activeId)?.title ?? ''

describe('terminal tabs', () => {
  it('numbers shells without reusing a title', () => {
    const state = createTabsState()
    openTab(state)
    const second = openTab(state)
    closeTab(state, second.id)
    openTab(state)
    expect(titles(state)).toEqual(['Shell 1', 'Shell 3'])
    expect(activeTitle(state)).toBe('Shell 3')
  })

  it('hands the active tab to the left neighbour, the new first, or none', () => {
    const cases = [
      { close: 'Shell 1', active: 'Shell 1', then: 'Shell 2' },
      { close: 'Shell 2', active: 'Shell 2', then: 'Shell 1' },
      { close: 'Shell 3', active: 'Shell 3', then: 'Shell 2' },
      { close: 'Shell 1', active: 'Shell 3', then: 'Shell 3' },
    ]
    for (const c of cases) {
      const state = createTabsState()
      const byTitle = {}
      for (let i = 0; i < 3; i++) {
        const tab = openTab(state)
        byTitle[tab.title] = tab.id
      }
      state.activeId = byTitle[c.active]
      closeTab(state, byTitle[c.close])
      expect(activeTitle(state), `${c.close} closed while ${c.active} active`).toBe(c.then)
    }

    const single = createTabsState()
    closeTab(single, openTab(single).id)
    expect(single.activeId).toBe('')
  })

  it('takes requests from the front before the plain shell rule', () => {
    const state = createTabsState()
    const pending = [
      { title: 'logs: web', command: 'docker logs -f web' },
      { title: 'psql', command: 'psql' },
    ]
    takeRequests(state, pending)
    ensureTab(state)
    expect(pending).toEqual([])
    expect(titles(state)).toEqual(['logs: web', 'psql'])
    expect(state.tabs[0].command).toBe('docker logs -f web')
    expect(activeTitle(state)).toBe('psql')

    const empty = createTabsState()
    ensureTab(empty)
    ensureTab(empty)
    expect(titles(empty)).toEqual(['Shell 1'])
    expect(empty.tabs[0].command).toBeUndefined()
  })

  it('marks an ended tab in its tooltip', () => {
    expect(tabTooltip({ title: 'Shell 1', ended: false })).toBe('Shell 1')
    expect(tabTooltip({ title: 'Shell 1', ended: true })).toBe('Shell 1 (ended)')
  })
})
