// The shell tabs of one terminal page, as plain state: { tabs, activeId,
// shellCounter }. Titles are never reused within a page.
import { newId } from '../utils.js'

export const createTabsState = () => ({ tabs: [], activeId: '', shellCounter: 0 })

export function openTab(state, title, command) {
  let name = title
  if (!name) {
    state.shellCounter += 1
    name = `Shell ${state.shellCounter}`
  }
  const tab = { id: newId(), title: name, command, ended: false }
  state.tabs.push(tab)
  state.activeId = tab.id
  return tab
}

// A closed active tab hands over to its left neighbour (the new first tab
// when it was first), or to none.
export function closeTab(state, id) {
  const index = state.tabs.findIndex((tab) => tab.id === id)
  if (index === -1) return
  state.tabs.splice(index, 1)
  if (state.activeId !== id) return
  state.activeId = state.tabs[Math.max(0, index - 1)]?.id ?? ''
}

// Requests from other modules ({title, command}), taken from the front.
export function takeRequests(state, pending) {
  while (pending?.length) {
    const request = pending.shift()
    openTab(state, request.title, request.command)
  }
}

export function ensureTab(state) {
  if (!state.tabs.length) openTab(state)
}

export const tabTooltip = (tab) => (tab.ended ? `${tab.title} (ended)` : tab.title)
