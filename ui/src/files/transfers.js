// Uploads, downloads and pastes from another server: one record per item with
// its progress, and the staging through the private directory that lets the
// login user's SFTP side carry items that only root may touch.
import { reactive } from 'vue'
import { sh } from '../shell.js'
import { errorText, joinPath, newId } from '../utils.js'
import { withSlash } from './operations.js'

// The last component of a local path, as the core names the uploaded item:
// split at "/" only, since "\" is an ordinary character of a name here.
export function transferName(path) {
  const trimmed = String(path).replace(/\/+$/, '')
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || String(path)
}

export function newTransfer(kind, name) {
  return reactive({ id: newId(), kind, name, transferred: 0, total: 0, status: 'running', error: '', result: '' })
}

const SUDO_HINT = '. Try turning on sudo mode.'

// A failed transfer's state: "Cancelled" as such, and a refusal that sudo mode
// would get past named with the hint.
export function failTransfer(record, failure, { hint = true } = {}) {
  const text = errorText(failure)
  if (text === 'Cancelled') {
    record.status = 'cancelled'
    return
  }
  record.status = 'error'
  record.error = hint && /permission|denied/i.test(text) ? text + SUDO_HINT : text
}

export const progressOf = (record) => (message) => {
  record.transferred = message.transferred
  record.total = message.total
}

export const makeStageCommand = (stage) => sh`mkdir -p ${stage}`
export const removeStageCommand = (stage) => sh`rm -rf -- ${stage}`

// The uploaded item moves from the stage into the folder. A folder that
// exists there already is merged into, as an upload straight into the folder
// does, rather than refused or nested.
export function stagedUploadCommand(stage, name, cwd) {
  const staged = joinPath(stage, name)
  const dest = joinPath(cwd, name)
  return sh`if [ -d ${staged} ] && [ -d ${dest} ] && [ ! -L ${dest} ]; then cp -a -- ${`${staged}/.`} ${withSlash(dest)}; else mv -f -- ${staged} ${withSlash(cwd)}; fi; r=$?; rm -rf -- ${stage}; exit $r`
}

// An item copied into a stage that the login user owns, to be read over SFTP.
export const stageForReadCommand = (stage, item, user) =>
  sh`mkdir -p ${stage} && cp -a -- ${item} ${withSlash(stage)} && chown -R ${user} ${stage}`

export const stagedPasteCommand = (stage, name, cwd) => sh`cp -a -- ${joinPath(stage, name)} ${withSlash(cwd)}`

export const deleteSourceCommand = (item) => sh`rm -rf -- ${item}`

// The list shows the newest few; the rest wait until the finished are cleared.
export const TRANSFERS_SHOWN = 8

export const shownTransfers = (list) => list.slice(0, TRANSFERS_SHOWN)

export const transferPercent = (record) =>
  record.total > 0 ? Math.round((record.transferred / record.total) * 100) : 0

const DONE_TEXT = { done: 'Done', cancelled: 'Cancelled', error: 'Failed' }

export const transferStateText = (record, formatBytes) =>
  record.status === 'running'
    ? `${formatBytes(record.transferred)} / ${formatBytes(record.total)}`
    : DONE_TEXT[record.status]

export function clearFinished(list) {
  const running = list.filter((record) => record.status === 'running')
  list.splice(0, list.length, ...running)
}

// Staging is needed when sudo mode is on and the login user is not root.
const staged = (session, sudo) => sudo && !session.isRoot

// Each path is uploaded into `cwd`, one after another.
export async function uploadPaths({ api, session, list, paths, cwd, sudo }) {
  for (const path of paths) {
    const name = transferName(path)
    const record = newTransfer('up', name)
    list.unshift(record)
    try {
      if (staged(session, sudo)) {
        const stage = await session.privateTemp()
        await session.run(makeStageCommand(stage))
        await api.upload(session.connId, record.id, path, stage, progressOf(record))
        await session.sudo(stagedUploadCommand(stage, name, cwd))
      } else {
        await api.upload(session.connId, record.id, path, cwd, progressOf(record))
      }
      record.result = joinPath(cwd, name)
      record.status = 'done'
    } catch (failure) {
      failTransfer(record, failure, { hint: !session.isRoot })
    }
  }
}

// Each item is downloaded into `localDir`; a stage is removed in every case.
export async function downloadItems({ api, session, list, items, localDir, sudo }) {
  for (const item of items) {
    const record = newTransfer('down', item.name)
    list.unshift(record)
    let stage = null
    try {
      let source = item.path
      if (staged(session, sudo)) {
        stage = await session.privateTemp()
        await session.sudo(stageForReadCommand(stage, item.path, session.profile.username))
        source = joinPath(stage, item.name)
      }
      record.result = await api.download(session.connId, record.id, source, localDir, progressOf(record))
      record.status = 'done'
    } catch (failure) {
      failTransfer(record, failure, { hint: false })
    } finally {
      if (stage) await session.sudo(removeStageCommand(stage)).catch(() => {})
    }
  }
}

// The server tab to copy from: the one that filled the clipboard, else any
// connected tab of the same server.
export function pasteSource(tabs, clipboard) {
  const connected = tabs.filter((tab) => tab.kind === 'server' && tab.status === 'connected')
  return (
    connected.find((tab) => tab.id === clipboard.sessionId) ??
    connected.find((tab) => tab.profile.id === clipboard.serverId) ??
    null
  )
}

export function existingText(names, cwd) {
  const what = names.length === 1 ? `"${names[0]}" already exists` : `${names.length} items already exist`
  return `${what} in ${cwd}. Folders are merged and files with the same name are replaced.`
}

// Copies the clipboard's items from `source` into `cwd` here. Answers the
// paths that failed.
export async function pasteFromServer({ api, source, session, list, clipboard, cwd, sudo }) {
  const sourceStaged = clipboard.sudo && !source.isRoot
  const destStaged = staged(session, sudo)
  const failed = []
  for (const item of clipboard.paths) {
    const name = transferName(item)
    const record = newTransfer('copy', `${name} from ${source.profile.name}`)
    list.unshift(record)
    let sourceStage = null
    let destStage = null
    try {
      let from = item
      if (sourceStaged) {
        sourceStage = await source.privateTemp()
        await source.sudo(stageForReadCommand(sourceStage, item, source.profile.username))
        from = joinPath(sourceStage, name)
      }
      let into = cwd
      if (destStaged) {
        destStage = await session.privateTemp()
        await session.run(makeStageCommand(destStage))
        into = destStage
      }
      record.result = await api.copyBetween(source.connId, from, session.connId, into, record.id, progressOf(record))
      if (destStaged) {
        await session.sudo(stagedPasteCommand(destStage, name, cwd))
        record.result = joinPath(cwd, name)
      }
      record.status = 'done'
      if (clipboard.mode === 'cut') {
        try {
          await source.run(deleteSourceCommand(item), { sudo: sourceStaged })
        } catch (failure) {
          record.status = 'error'
          record.error = `Copied, but the original on ${source.profile.name} could not be deleted: ${errorText(failure)}`
        }
      }
    } catch (failure) {
      failTransfer(record, failure)
      failed.push(item)
    } finally {
      if (sourceStage) await source.sudo(removeStageCommand(sourceStage)).catch(() => {})
      if (destStage) await session.run(removeStageCommand(destStage)).catch(() => {})
    }
  }
  return failed
}

export function scriptSamples() {
  return [
    makeStageCommand("/home/u/.tolvanrik/it's"),
    removeStageCommand('/home/u/.tolvanrik/x'),
    stagedUploadCommand('/home/u/.tolvanrik/x', "it's", '/etc'),
    stageForReadCommand('/home/u/.tolvanrik/x', "/etc/it's", 'deploy'),
    stagedPasteCommand('/home/u/.tolvanrik/x', "it's", '/'),
    deleteSourceCommand("/srv/it's"),
  ]
}
