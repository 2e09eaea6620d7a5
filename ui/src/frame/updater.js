// The application's updater: one reactive state, the checks shortly after
// start and every six hours, and the install that ends in a restart.
import { reactive, markRaw } from 'vue'
import { plugin, listen, Channel } from '../bridge.js'
import { toast } from '../stores/toasts.js'
import { errorText } from '../utils.js'

export const FIRST_CHECK_DELAY_MS = 10_000
export const CHECK_INTERVAL_MS = 21_600_000

export const updater = reactive({
  current: '',
  update: null,
  checking: false,
  open: false,
  phase: 'idle',
  downloaded: 0,
  total: 0,
  error: '',
})

export const isBusy = () => updater.phase === 'downloading' || updater.phase === 'installing'

// An update the core found; the page names it to the core by its id only.
class Update {
  constructor({ rid, version, currentVersion, date, body, blocked }) {
    Object.assign(this, { rid, version, currentVersion, date, body, blocked: blocked ?? null })
  }

  downloadAndInstall(onEvent) {
    return plugin('updater:downloadAndInstall', { rid: this.rid, onEvent: Channel(onEvent) })
  }

  close() {
    return plugin('updater:release', { rid: this.rid })
  }
}

async function findUpdate() {
  const found = await plugin('updater:check')
  return found ? markRaw(new Update(found)) : null
}

// An update this install cannot take (its folder cannot be written) is not
// offered: the user is told why once, and again only when the version or the
// reason changes, or when asked.
const TOLD_KEY = 'tolvanrik.updateBlocked'
let toldInMemory = null
function told() {
  try {
    return globalThis.localStorage?.getItem(TOLD_KEY) ?? toldInMemory
  } catch {
    return toldInMemory
  }
}
function remember(value) {
  toldInMemory = value
  try {
    if (value === null) globalThis.localStorage?.removeItem(TOLD_KEY)
    else globalThis.localStorage?.setItem(TOLD_KEY, value)
  } catch {
    // Said again after a restart, at worst.
  }
}

function tellBlocked(found, manual) {
  const key = `${found.version}\n${found.blocked}`
  if (!manual && told() === key) return
  remember(key)
  toast.warn(`Tolvanrik ${found.version} is available. ${found.blocked}`)
}

export async function checkForUpdates(manual = false) {
  if (updater.checking || isBusy()) {
    if (manual && updater.update) updater.open = true
    return
  }
  updater.checking = true
  try {
    let found = await findUpdate()
    if (found?.blocked) {
      tellBlocked(found, manual)
      found.close().catch(() => {})
      found = null
      manual = false
    } else if (found) {
      remember(null)
    }
    const previous = updater.update
    updater.update = found
    if (previous && previous !== found) previous.close().catch(() => {})
    if (found) {
      if (updater.phase === 'error') updater.phase = 'idle'
      if (manual) updater.open = true
    } else if (manual) {
      toast.ok(`Tolvanrik ${updater.current} is the latest version.`)
    }
  } catch (error) {
    if (manual) toast.err(`Could not check for updates: ${errorText(error)}`)
    else console.warn('update check failed', error)
  } finally {
    updater.checking = false
  }
}

function followProgress(event) {
  if (event.event === 'Started') updater.total = event.data?.contentLength || 0
  else if (event.event === 'Progress') updater.downloaded += event.data.chunkLength
  else updater.phase = 'installing'
}

export async function installUpdate() {
  const update = updater.update
  if (!update || isBusy()) return
  Object.assign(updater, { phase: 'downloading', downloaded: 0, total: 0, error: '' })
  try {
    await update.downloadAndInstall(followProgress)
    await plugin('process:relaunch')
  } catch (error) {
    updater.phase = 'error'
    updater.error = errorText(error)
  }
}

// Rejects when the version cannot be read or the event not subscribed to;
// then no check is scheduled.
export async function startUpdater() {
  updater.current = await plugin('app:version')
  await listen('check-updates', () => checkForUpdates(true))
  setTimeout(() => checkForUpdates(), FIRST_CHECK_DELAY_MS)
  setInterval(() => checkForUpdates(), CHECK_INTERVAL_MS)
}

// The closing warning's text, or '' when no tab is open.
export function restartWarning(tabs) {
  if (tabs.length === 0) return ''
  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`
  const tasks = tabs
    .filter((tab) => tab.kind === 'server')
    .reduce((count, tab) => count + tab.jobs.filter((job) => job.status === 'running').length, 0)
  let text = `Tolvanrik restarts to finish the update. ${plural(tabs.length, 'open tab')} will close`
  if (tasks > 0) text += `, and ${plural(tasks, 'running task')} will stop`
  return `${text}.`
}

// Rounded percentage of the download, or null while the size is unknown.
export function downloadPercent(downloaded, total) {
  if (!total) return null
  return Math.min(100, Math.round((downloaded / total) * 100))
}
