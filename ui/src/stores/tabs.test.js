import { describe, it, expect, vi, beforeEach } from 'vitest'
import { api } from '../api.js'
import { dialogs, settleDialog } from './dialogs.js'
import { toasts } from './toasts.js'
import {
  tabStore,
  loadServers,
  saveServer,
  deleteServer,
  openLocalTab,
  openServerTab,
  closeAppTab,
  closeWindow,
} from './tabs.js'
import { newTransfer } from '../files/transfers.js'

vi.mock('../api.js', () => ({
  api: {
    serversList: vi.fn(),
    serversSave: vi.fn(),
    serversDelete: vi.fn(),
    connect: vi.fn(),
    disconnect: vi.fn(),
    exec: vi.fn(),
    execStream: vi.fn(),
    cancelJob: vi.fn(),
  },
}))

const web = { id: 'p1', name: 'web-1', host: '10.0.0.5', port: 22, username: 'root' }
const db = { id: 'p2', name: 'db-1', host: '10.0.0.6', port: 22, username: 'root' }
const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
const titles = () => tabStore.tabs.map((t) => t.title)
const activeTitle = () => tabStore.tabs.find((t) => t.id === tabStore.activeId)?.title ?? null

beforeEach(() => {
  vi.clearAllMocks()
  Object.assign(tabStore, { servers: [], tabs: [], activeId: null, loaded: false })
  dialogs.splice(0)
  toasts.splice(0)
  api.connect.mockResolvedValue({ isRoot: true, home: '/root', fingerprint: 'f' })
  api.exec.mockResolvedValue({ code: 0, stdout: '', stderr: '' })
  api.disconnect.mockResolvedValue(null)
  api.cancelJob.mockResolvedValue(null)
})

describe('profiles', () => {
  it('a failed load keeps the list and stays unloaded', async () => {
    tabStore.servers = [web]
    api.serversList.mockRejectedValue('Keychain error: locked')
    await expect(loadServers()).rejects.toBe('Keychain error: locked')
    expect([tabStore.servers, tabStore.loaded]).toEqual([[web], false])
  })

  it('saving reloads the list and renames the open tab', async () => {
    const session = openServerTab(web)
    const renamed = { ...web, name: 'web-renamed' }
    api.serversSave.mockResolvedValue(renamed)
    api.serversList.mockResolvedValue([renamed, db])
    await expect(saveServer({ id: 'p1', name: 'web-renamed' })).resolves.toEqual(renamed)
    expect(tabStore.servers).toEqual([renamed, db])
    expect(tabStore.loaded).toBe(true)
    expect(session.title).toBe('web-renamed')
  })

  it('deleting reloads the list and leaves an open tab with its copy', async () => {
    const session = openServerTab(web)
    api.serversDelete.mockResolvedValue(null)
    api.serversList.mockResolvedValue([db])
    await deleteServer('p1')
    expect(api.serversDelete).toHaveBeenCalledWith('p1')
    expect(tabStore.servers).toEqual([db])
    expect(tabStore.tabs).toContain(session)
  })
})

describe('openLocalTab', () => {
  it('appends from the server list and inserts after the active tab otherwise', () => {
    openServerTab(web)
    openServerTab(db)
    tabStore.activeId = null
    openLocalTab()
    expect(titles()).toEqual(['web-1', 'db-1', 'Local'])
    tabStore.activeId = tabStore.tabs[0].id
    openLocalTab()
    expect(titles()).toEqual(['web-1', 'Local 2', 'db-1', 'Local'])
    expect(activeTitle()).toBe('Local 2')
  })

  it('numbers by the local tabs open now', async () => {
    const first = openLocalTab()
    openLocalTab()
    await closeAppTab(first.id)
    openLocalTab()
    expect(titles()).toEqual(['Local 2', 'Local 2'])
  })
})

describe('openServerTab', () => {
  it('connects a new tab once; opening it again only shows it', async () => {
    const session = openServerTab(web)
    expect(tabStore.activeId).toBe(session.id)
    await flush()
    expect(session.status).toBe('connected')
    tabStore.activeId = null
    expect(openServerTab({ ...web })).toBe(session)
    expect(tabStore.activeId).toBe(session.id)
    expect(tabStore.tabs).toHaveLength(1)
    expect(api.connect).toHaveBeenCalledTimes(1)
  })
})

describe('closeAppTab', () => {
  it.each([
    ['the active middle tab', 1, 'b', ['a', 'c'], 'c'],
    ['the active last tab', 2, 'c', ['a', 'b'], 'b'],
    ['an inactive tab', 0, 'b', ['b', 'c'], 'b'],
  ])('closing %s', async (_what, closeIndex, active, left, nowActive) => {
    tabStore.tabs.push(...['a', 'b', 'c'].map((title) => ({ kind: 'local', id: title, title })))
    tabStore.activeId = active
    await closeAppTab(tabStore.tabs[closeIndex].id)
    expect(titles()).toEqual(left)
    expect(activeTitle()).toBe(nowActive)
  })

  it('closing the only tab shows the server list; an unknown id does nothing', async () => {
    const tab = openLocalTab()
    await closeAppTab('nope')
    expect(tabStore.tabs).toHaveLength(1)
    await closeAppTab(tab.id)
    expect([tabStore.tabs.length, tabStore.activeId]).toEqual([0, null])
  })

  it('closes a server tab without running tasks at once and disconnects it', async () => {
    const session = openServerTab(web)
    await flush()
    await closeAppTab(session.id)
    await flush()
    expect(dialogs).toHaveLength(0)
    expect(tabStore.tabs).toHaveLength(0)
    expect(api.disconnect).toHaveBeenCalledWith(session.connId)
  })

  it('asks first when tasks run; declining keeps the tab and its tasks', async () => {
    const session = openServerTab(web)
    await flush()
    api.execStream.mockReturnValue(new Promise(() => {}))
    session.job('Upgrade', 'apt-get -y upgrade')
    const closing = closeAppTab(session.id)
    expect(dialogs[0]).toMatchObject({
      title: 'Close tab?',
      message: '1 task still running on this server. Closing the tab will cancel it.',
      danger: true,
      confirmText: 'Close',
    })
    settleDialog(dialogs[0].id, null)
    await closing
    expect(tabStore.tabs).toEqual([session])
    expect(api.cancelJob).not.toHaveBeenCalled()
    expect(api.disconnect).not.toHaveBeenCalled()
  })

  it('confirming cancels each running task before the disconnect', async () => {
    const session = openServerTab(web)
    await flush()
    const order = []
    api.execStream.mockImplementation(
      (_c, jobId) =>
        new Promise((_r, reject) =>
          api.cancelJob.mockImplementation(async (id) => {
            order.push(`cancel ${id}`)
            if (id === jobId) reject('Cancelled')
          }),
        ),
    )
    api.disconnect.mockImplementation(async () => order.push('disconnect'))
    const task = session.job('Upgrade', 'apt-get -y upgrade')
    const closing = closeAppTab(session.id)
    settleDialog(dialogs[0].id, {})
    await closing
    const record = await task
    await flush()
    expect(order).toEqual([`cancel ${record.id}`, 'disconnect'])
    expect(record.status).toBe('cancelled')
    expect(tabStore.tabs).toHaveLength(0)
  })
})

// A transfer under way in a tab's Files page: the core cancels it (and
// removes its partial file) a moment after job_cancel names it.
function runningTransfer(session, name = 'huge.bin') {
  const list = []
  session.trackTransfers(list)
  const record = newTransfer('upload', name)
  list.push(record)
  return record
}

function cancelEndsTransfers(records, order = []) {
  api.cancelJob.mockImplementation(async (id) => {
    order.push(`cancel ${id}`)
    const record = records.find((each) => each.id === id)
    if (record)
      setTimeout(() => {
        order.push(`ended ${id}`)
        record.status = 'cancelled'
      }, 20)
  })
  api.disconnect.mockImplementation(async () => order.push('disconnect'))
  return order
}

describe('closing with transfers running', () => {
  it('a tab asks, and cancels each transfer and waits for its end before the disconnect', async () => {
    const session = openServerTab(web)
    await flush()
    const record = runningTransfer(session)
    const order = cancelEndsTransfers([record])
    const closing = closeAppTab(session.id)
    expect(dialogs[0].message).toBe('1 transfer still running on this server. Closing the tab will cancel it.')
    settleDialog(dialogs[0].id, {})
    await closing
    await vi.waitFor(() => expect(order).toContain('disconnect'))
    expect(order).toEqual([`cancel ${record.id}`, `ended ${record.id}`, 'disconnect'])
    expect(record.cancelRequested).toBe(true)
  })

  it('the window asks naming what runs where; declining closes nothing', async () => {
    const web1 = openServerTab(web)
    const db1 = openServerTab(db)
    await flush()
    api.execStream.mockReturnValue(new Promise(() => {}))
    web1.job('Upgrade', 'apt-get -y upgrade')
    runningTransfer(db1, 'a.iso')
    runningTransfer(db1, 'b.iso')
    const close = vi.fn()
    const closing = closeWindow(close)
    expect(dialogs[0]).toMatchObject({
      title: 'Close Tolvanrik?',
      message: '1 task and 2 transfers still running on 2 servers. Closing cancels them.',
      danger: true,
      confirmText: 'Close anyway',
    })
    settleDialog(dialogs[0].id, null)
    expect(await closing).toBe(false)
    expect(close).not.toHaveBeenCalled()
    expect(api.cancelJob).not.toHaveBeenCalled()
  })

  it('after "Close anyway" every transfer has ended before the window closes', async () => {
    const web1 = openServerTab(web)
    const db1 = openServerTab(db)
    await flush()
    const records = [runningTransfer(web1), runningTransfer(db1)]
    const order = cancelEndsTransfers(records)
    const closing = closeWindow(async () => order.push('close'))
    settleDialog(dialogs[0].id, {})
    expect(await closing).toBe(true)
    expect(order.at(-1)).toBe('close')
    for (const record of records) {
      expect(order.indexOf(`ended ${record.id}`)).toBeGreaterThan(order.indexOf(`cancel ${record.id}`))
      expect(record.status).toBe('cancelled')
    }
  })

  it('the window closes without a question when nothing runs', async () => {
    openServerTab(web)
    await flush()
    const close = vi.fn(async () => {})
    expect(await closeWindow(close)).toBe(true)
    expect(dialogs).toHaveLength(0)
    expect(close).toHaveBeenCalledTimes(1)
  })
})

describe('a save whose reload fails', () => {
  it('stands: the saved profile is answered and listed, and the failure is told', async () => {
    tabStore.servers = [db]
    const saved = { ...web, id: 'p9' }
    api.serversSave.mockResolvedValue(saved)
    api.serversList.mockRejectedValue('I/O error: busy')
    await expect(saveServer({ id: '', name: 'web-1' })).resolves.toEqual(saved)
    expect(tabStore.servers).toEqual([db, saved])
    expect(toasts.map((t) => t.text)).toEqual(['Saved, but the server list could not be reloaded: I/O error: busy'])
  })
})
