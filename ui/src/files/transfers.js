// Uploads, downloads and pastes from another server: one record per item with
// its progress, and the staging through the private directory that lets the
// login user's SFTP side carry items that only root may touch.
import { reactive } from 'vue'
import { sh } from '../shell.js'
import { errorText, joinPath, newId } from '../utils.js'
import { withReplaceFile } from '../session/replaceFile.js'
import { withSlash } from './operations.js'

// The last component of a local path, as the core names the uploaded item:
// split at "/" only, since "\" is an ordinary character of a name here.
export function transferName(path) {
  const trimmed = String(path).replace(/\/+$/, '')
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || String(path)
}

// `phase` names a step that moves no bytes the bar could show (staging as
// root); `cancelRequested` is honoured between steps.
export function newTransfer(kind, name) {
  return reactive({
    id: newId(),
    kind,
    name,
    transferred: 0,
    total: 0,
    // Bytes a second over the last few seconds; 0 until there is a measure.
    rate: 0,
    status: 'running',
    phase: '',
    cancelRequested: false,
    error: '',
    result: '',
  })
}

export const CANCELLED = 'Cancelled'

function checkCancel(record) {
  if (record.cancelRequested) throw new Error(CANCELLED)
}

// Cancel asked from the list: the step that runs under the record's id stops,
// and no further step starts.
export function cancelTransfer(api, record) {
  record.cancelRequested = true
  api.cancelJob(record.id).catch(() => {})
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

// The rate is measured over the last few seconds of progress, so that the
// time left follows a link that speeds up or slows down.
const RATE_WINDOW_MS = 5000
const RATE_AFTER_MS = 1000

export function progressOf(record, now = Date.now) {
  const samples = []
  return (message) => {
    const at = now()
    record.transferred = message.transferred
    record.total = message.total
    samples.push([at, message.transferred])
    while (samples.length > 2 && at - samples[1][0] >= RATE_WINDOW_MS) samples.shift()
    const [since, from] = samples[0]
    if (at - since >= RATE_AFTER_MS) record.rate = ((message.transferred - from) * 1000) / (at - since)
  }
}

export const makeStageCommand = (stage) => sh`mkdir -p -- ${stage}`
export const removeStageCommand = (stage) => sh`rm -rf -- ${stage}`

// Stages carry this prefix, so that those left by a lost connection can be
// swept: any older than half a day when the next one is made.
const STAGE_PREFIX = 'stage-'
export const sweepStagesCommand = (dir) =>
  sh`find ${dir} -mindepth 1 -maxdepth 1 -name ${`${STAGE_PREFIX}*`} -mmin +720 -exec rm -rf -- {} + 2>/dev/null; :`

export async function newStage(session, { sudo = false } = {}) {
  const dir = await session.privateDir()
  await session.run(sweepStagesCommand(dir), { sudo }).catch(() => {})
  return `${dir}/${STAGE_PREFIX}${newId()}`
}

// The staged item moves from the stage into the folder, as root. A file
// replaces the one there the one way (owner and mode kept, a link written
// through, a folder or a link to one refused, the old file whole on any
// failure). A new file is root's with root's umask and folder's group rules,
// never the login user's, executable where the staged one is. A folder that
// exists there already is merged into, as an upload straight into the folder
// does: each of its files the same one way, a new one with its staged mode
// under root's umask (as cp makes it); links are copied as links.
export function stagedUploadCommand(stage, name, cwd) {
  const staged = joinPath(stage, name)
  const dest = joinPath(cwd, name)
  return withReplaceFile(sh`s=${staged}; d=${dest}
bits() { printf '%o' $((0$(stat -c %a -- "$1") & 0777 & ~0$(umask))); }
merge() {
  if [ -e "$2" ] || [ -L "$2" ]; then
    if [ ! -d "$2" ] || [ -L "$2" ]; then printf '%s: not a folder; a folder cannot replace it\\n' "$2" >&2; return 1; fi
  else
    mkdir -m "$(bits "$1")" -- "$2" || return
  fi
  for f in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    n="$2/\${f##*/}"
    if [ -L "$f" ]; then cp -P -T -- "$f" "$n" || return
    elif [ -d "$f" ]; then merge "$f" "$n" || return
    elif [ -f "$f" ]; then m=$(bits "$f") && replace_file -m "$m" -- "$n" < "$f" || return
    fi
  done
}
if [ -d "$s" ] && [ ! -L "$s" ]; then merge "$s" "$d"
elif [ -x "$s" ]; then replace_file -m "$(printf '%o' $((0777 & ~0$(umask))))" -- "$d" < "$s"
else replace_file -- "$d" < "$s"; fi
r=$?; rm -rf -- ${stage}; exit $r`)
}

// An item copied into a stage that the login user owns, to be read over SFTP.
// -H follows the item itself where it is a link, as a plain download does.
export const stageForReadCommand = (stage, item, user) =>
  sh`mkdir -p -- ${stage} && cp -a -H -- ${item} ${withSlash(stage)} && chown -R -- ${user} ${stage}`

export const stagedPasteCommand = (stage, name, cwd) => stagedUploadCommand(stage, name, cwd)

export const deleteSourceCommand = (item) => sh`rm -rf -- ${item}`

// The list shows the newest few; the rest wait until the finished are cleared.
export const TRANSFERS_SHOWN = 8

export const shownTransfers = (list) => list.slice(0, TRANSFERS_SHOWN)

export const transferPercent = (record) =>
  record.total > 0 ? Math.round((record.transferred / record.total) * 100) : 0

const DONE_TEXT = { done: 'Done', cancelled: 'Cancelled', error: 'Failed' }

export const transferStateText = (record, formatBytes) => {
  if (record.status !== 'running') return DONE_TEXT[record.status]
  if (record.cancelRequested) return 'Cancelling…'
  if (record.phase) return record.phase
  const parts = [`${formatBytes(record.transferred)} / ${formatBytes(record.total)}`, `${transferPercent(record)}%`]
  if (record.rate > 0) {
    parts.push(`${formatBytes(record.rate)}/s`)
    parts.push(`${durationText((record.total - record.transferred) / record.rate)} left`)
  }
  return parts.join(' · ')
}

export function durationText(seconds) {
  const whole = Math.max(0, Math.ceil(seconds))
  if (whole < 60) return `${whole} s`
  const minutes = Math.ceil(whole / 60)
  if (minutes < 60) return `${minutes} min`
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`
}

export function clearFinished(list) {
  const running = list.filter((record) => record.status === 'running')
  list.splice(0, list.length, ...running)
}

// Staging is needed when sudo mode is on and the login user is not root.
const staged = (session, sudo) => sudo && !session.isRoot

// A step of a transfer that runs a command, under the record's id so that
// Cancel stops it, with `phase` shown meanwhile.
async function commandStep(api, session, record, phase, command, { sudo = false } = {}) {
  checkCancel(record)
  record.phase = phase
  const decoder = new TextDecoder()
  let output = ''
  try {
    const code = await api.execStream(session.connId, record.id, String(command), sudo, (bytes) => {
      output = (output + decoder.decode(bytes, { stream: true })).slice(-4000)
    })
    if (code !== 0) throw new Error(output.trim() || `Exit code ${code}`)
  } finally {
    record.phase = ''
  }
  checkCancel(record)
}

// Each path is uploaded into `cwd`, one after another; a stage is removed
// in every case.
export async function uploadPaths({ api, session, list, paths, cwd, sudo }) {
  for (const path of paths) {
    const name = transferName(path)
    const record = newTransfer('up', name)
    list.unshift(record)
    let stage = null
    try {
      if (staged(session, sudo)) {
        record.phase = 'Preparing…'
        stage = await newStage(session)
        await commandStep(api, session, record, 'Preparing…', makeStageCommand(stage))
        await api.upload(session.connId, record.id, path, stage, progressOf(record))
        await commandStep(api, session, record, 'Moving into place as root…', stagedUploadCommand(stage, name, cwd), {
          sudo: true,
        })
        stage = null
      } else {
        await api.upload(session.connId, record.id, path, cwd, progressOf(record))
      }
      record.result = joinPath(cwd, name)
      record.status = 'done'
    } catch (failure) {
      failTransfer(record, failure, { hint: !session.isRoot })
    } finally {
      if (stage) await session.sudo(removeStageCommand(stage)).catch(() => {})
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
        record.phase = 'Preparing…'
        stage = await newStage(session, { sudo: true })
        await commandStep(
          api,
          session,
          record,
          'Copying as root…',
          stageForReadCommand(stage, item.path, session.profile.username),
          { sudo: true },
        )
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

// The other servers connected in tabs, for "Copy to…": one tab each.
export function otherServers(tabs, session) {
  const seen = new Set([session.profile.id])
  return tabs.filter((tab) => {
    if (tab.kind !== 'server' || tab.status !== 'connected' || seen.has(tab.profile.id)) return false
    seen.add(tab.profile.id)
    return true
  })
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
        sourceStage = await newStage(source, { sudo: true })
        await commandStep(
          api,
          source,
          record,
          'Copying as root…',
          stageForReadCommand(sourceStage, item, source.profile.username),
          { sudo: true },
        )
        from = joinPath(sourceStage, name)
      }
      let into = cwd
      if (destStaged) {
        destStage = await newStage(session)
        await commandStep(api, session, record, 'Preparing…', makeStageCommand(destStage))
        into = destStage
      }
      record.result = await api.copyBetween(source.connId, from, session.connId, into, record.id, progressOf(record))
      if (destStaged) {
        await commandStep(
          api,
          session,
          record,
          'Moving into place as root…',
          stagedPasteCommand(destStage, name, cwd),
          {
            sudo: true,
          },
        )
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
      if (destStage) await session.sudo(removeStageCommand(destStage)).catch(() => {})
    }
  }
  return failed
}

export function scriptSamples() {
  return [
    makeStageCommand("/home/u/.tolvanrik/it's"),
    removeStageCommand('/home/u/.tolvanrik/x'),
    stagedUploadCommand('/home/u/.tolvanrik/x', "it's", '/etc'),
    sweepStagesCommand('/home/u/.tolvanrik'),
    stageForReadCommand('/home/u/.tolvanrik/x', "/etc/it's", 'deploy'),
    stagedPasteCommand('/home/u/.tolvanrik/x', "it's", '/'),
    deleteSourceCommand("/srv/it's"),
  ]
}
