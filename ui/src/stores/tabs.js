// The saved servers and the open tabs of the window.
import { reactive } from 'vue'
import { api } from '../api.js'
import { errorText, newId } from '../utils.js'
import { ServerSession } from '../session/ServerSession.js'
import { connectSession } from '../session/connectSession.js'
import { cancelDialogsOf, confirmDialog, useDialogOwner } from './dialogs.js'
import { HOME_OWNER } from '../frame/tabScope.js'
import { toast } from './toasts.js'

export const tabStore = reactive({
  servers: [],
  tabs: [],
  activeId: null,
  loaded: false,
})

useDialogOwner(() => tabStore.activeId ?? HOME_OWNER)

export const isTabOpen = (tab) => tabStore.tabs.includes(tab)

export function serverTabOf(profileId) {
  return tabStore.tabs.find((tab) => tab.kind === 'server' && tab.profile.id === profileId) ?? null
}

export async function loadServers() {
  tabStore.servers = await api.serversList()
  tabStore.loaded = true
}

// Answers the saved profile once it is stored. A list that cannot be read
// back afterwards is reported, but the save stands: trying again would store
// a second copy.
export async function saveServer(input) {
  const saved = await api.serversSave(input)
  try {
    await loadServers()
  } catch (error) {
    const at = tabStore.servers.findIndex((server) => server.id === saved.id)
    if (at === -1) tabStore.servers.push(saved)
    else tabStore.servers.splice(at, 1, saved)
    toast.err(`Saved, but the server list could not be reloaded: ${errorText(error)}`)
  }
  for (const tab of tabStore.tabs) {
    if (tab.kind === 'server' && tab.profile.id === saved.id) tab.profile = saved
  }
  return saved
}

export async function deleteServer(id) {
  await api.serversDelete(id)
  await loadServers()
}

export function openLocalTab() {
  const count = tabStore.tabs.filter((tab) => tab.kind === 'local').length
  const tab = { kind: 'local', id: newId(), title: count === 0 ? 'Local' : `Local ${count + 1}` }
  const active = tabStore.tabs.findIndex((t) => t.id === tabStore.activeId)
  if (active === -1) tabStore.tabs.push(tab)
  else tabStore.tabs.splice(active + 1, 0, tab)
  tabStore.activeId = tab.id
  return tab
}

export function openServerTab(profile) {
  const open = serverTabOf(profile.id)
  if (open) {
    tabStore.activeId = open.id
    return open
  }
  const session = reactive(new ServerSession(profile))
  tabStore.tabs.push(session)
  tabStore.activeId = session.id
  connectSession(session).catch(toast.err)
  return session
}

export async function closeAppTab(tabId) {
  try {
    const tab = tabStore.tabs.find((t) => t.id === tabId)
    if (!tab) return
    const running = tab.kind === 'server' ? runningWork([tab]) : ''
    if (running) {
      const close = await confirmDialog(
        'Close tab?',
        `${running} still running on this server. Closing the tab will cancel ${itOrThem(running)}.`,
        { danger: true, confirmText: 'Close' },
      )
      if (!close) return
    }
    // The list may have changed while the question was open.
    const index = tabStore.tabs.indexOf(tab)
    if (index === -1) return
    tabStore.tabs.splice(index, 1)
    cancelDialogsOf(tab.id)
    if (tab.kind === 'server') tab.close().catch(() => {})
    if (tabStore.activeId === tabId) {
      tabStore.activeId = (tabStore.tabs[index] ?? tabStore.tabs.at(-1))?.id ?? null
    }
  } catch (error) {
    toast.err(error)
  }
}

const counted = (count, one, many) => (count === 1 ? `1 ${one}` : `${count} ${many}`)

// What runs on these server tabs, in words ("2 tasks and 1 transfer"), or ''.
export function runningWork(tabs) {
  let tasks = 0
  let transfers = 0
  for (const tab of tabs) {
    if (tab.kind !== 'server') continue
    tasks += tab.runningTasks
    transfers += tab.runningTransfers
  }
  const parts = []
  if (tasks) parts.push(counted(tasks, 'task', 'tasks'))
  if (transfers) parts.push(counted(transfers, 'transfer', 'transfers'))
  return parts.join(' and ')
}

// "it" for the one task or transfer that runningWork names, else "them".
const itOrThem = (running) => (/^1 \w+$/.test(running) ? 'it' : 'them')

// The window's close button: asks while tasks or transfers run on any tab;
// after "Close anyway" every tab cancels its work the clean way (a transfer
// removes its partial file) before the window closes. Answers whether the
// window closes.
export async function closeWindow(close) {
  const servers = tabStore.tabs.filter((tab) => tab.kind === 'server')
  const running = runningWork(servers)
  if (running) {
    const busy = servers.filter((tab) => runningWork([tab])).length
    const where = busy === 1 ? 'on 1 server' : `on ${busy} servers`
    const confirmed = await confirmDialog(
      'Close Tolvanrik?',
      `${running} still running ${where}. Closing cancels ${itOrThem(running)}.`,
      { danger: true, confirmText: 'Close anyway' },
    )
    if (!confirmed) return false
  }
  await Promise.allSettled(servers.map((tab) => tab.close()))
  await close()
  return true
}
