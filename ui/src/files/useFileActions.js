// The verbs of the file manager page: every file operation with its dialog
// and toasts, the clipboard, extract and compress as tasks, and the
// transfers. The page binds them to buttons, menus and keys. Operations run
// through one action runner: one at a time, failures as toasts. Whatever
// would replace an existing item asks first, the same way everywhere.
import { reactive } from 'vue'
import { useAction } from '../composables/useAction.js'
import { api } from '../api.js'
import { plugin } from '../bridge.js'
import { confirmDialog, formDialog, promptDialog } from '../stores/dialogs.js'
import { toast } from '../stores/toasts.js'
import { tabStore } from '../stores/tabs.js'
import { basename, errorText, joinPath } from '../utils.js'
import {
  COMPRESS_TOOLS,
  EXTRACT_TOOLS,
  archiveBaseName,
  archiveFailureText,
  compressCommands,
  extractCommand,
  extractConflictsCommand,
} from './archives.js'
import { clearClipboard, fileClipboard, fillClipboard, keepFailed } from './clipboard.js'
import { operationSudoTip, unreadableNameText, withSudoTip } from './listing.js'
import {
  chmodCommands,
  chownCommands,
  copyToCommands,
  countText,
  deleteCommands,
  duplicateCommands,
  existingNamesCommands,
  itemsText,
  moveToCommands,
  newFileCommand,
  newFolderCommand,
  parseExistingNames,
  pasteCopyCommands,
  pasteCutCommands,
  renameCommand,
  samePasteKind,
  symlinkCommand,
} from './operations.js'
import {
  cancelTransfer,
  downloadItems,
  existingText,
  otherServers,
  pasteFromServer,
  pasteSource,
  transferName,
  uploadPaths,
} from './transfers.js'

// What a file of another kind is called, where the editor refuses it.
const KIND_NAMES = { p: 'a named pipe', s: 'a socket', c: 'a device', b: 'a device', D: 'a door' }

// Only regular files go to the editor: reading a pipe or a device blocks the
// connection's file access.
export function editorRefusal(entry) {
  const type = entry.type === 'l' ? entry.targetType : entry.type
  if (type === 'f') return ''
  const what = entry.type === 'l' ? (type === 'N' ? 'a link to nothing' : 'a link to a special file') : KIND_NAMES[type]
  return `"${entry.name}" is ${what ?? 'not a regular file'}; only regular files open in the editor.`
}

export function useFileActions(session, browser) {
  const { state } = browser
  const transfers = reactive([])
  // Closing the tab or the window counts and cancels them.
  session.trackTransfers?.(transfers)
  const dialogsOpen = reactive({ editor: null, permissions: null })
  const action = useAction()

  const paths = () => browser.selected.value.map((entry) => entry.path)

  // A name the page link could not carry exactly would reach the server as
  // another path: refused before any command is made of it.
  function readable(list) {
    const unreadable = list.find((path) => browser.unreadable(path))
    if (unreadable) throw new Error(unreadableNameText(basename(unreadable)))
    return list
  }

  // Runs the commands one after another as the page's user (or root in sudo
  // mode), and refreshes the folder either way; a failure is thrown with the
  // sudo tip where it would help, for the runner to show.
  async function run(commands, { sudo = browser.useSudo() } = {}) {
    try {
      for (const command of [commands].flat()) await session.run(command, { sudo })
    } catch (failure) {
      throw new Error(withSudoTip(errorText(failure), { sudo, isRoot: session.isRoot }, operationSudoTip))
    } finally {
      await browser.refresh()
    }
  }

  // The one question before anything existing is replaced: which of `names`
  // exist in `dir`, and whether to go on. Answers false when not.
  const confirmReplace = async (existing, dir) =>
    !existing.length ||
    confirmDialog('Replace existing items?', existingText(existing, dir), { danger: true, confirmText: 'Replace' })

  // A verb of the page through the runner, by name (for the busy marks).
  const verb = (name, fn) => action.wrap(fn, { name })

  const newFolder = verb('newFolder', async () => {
    const name = await promptDialog('New folder', 'Folder name')
    if (name?.trim()) await run(newFolderCommand(state.cwd, name.trim()))
  })

  const newFile = verb('newFile', async () => {
    const name = await promptDialog('New file', 'File name')
    if (name?.trim()) await run(newFileCommand(state.cwd, name.trim()))
  })

  const rename = verb('rename', async (entry = browser.selected.value[0]) => {
    if (!entry) return
    readable([entry.path])
    const name = await promptDialog('Rename', 'New name', entry.name, { confirmText: 'Rename' })
    if (!name?.trim() || name.trim() === entry.name) return
    await run(renameCommand(entry.path, name.trim()))
  })

  const remove = verb('remove', async () => {
    const list = readable(paths())
    if (!list.length) return
    const what = itemsText(list)
    const sure = await confirmDialog('Delete permanently?', `Delete ${what}? This cannot be undone.`, {
      danger: true,
      confirmText: 'Delete',
    })
    if (!sure) return
    await run(deleteCommands(list))
    toast.ok(`Deleted ${what}`)
  })

  async function mayReplace(dir, names, { sudo = browser.useSudo(), on = session } = {}) {
    if (!names.length) return true
    const existing = []
    for (const command of existingNamesCommands(dir, names)) {
      existing.push(...parseExistingNames(await on.run(command, { sudo })))
    }
    return confirmReplace(existing, dir)
  }

  // "Copy to…" and "Move to…": a folder of this server, or of another server
  // connected in a tab, where the items go over the server-to-server copy.
  const copyOrMoveTo = (move) =>
    verb(move ? 'moveTo' : 'copyTo', async () => {
      const list = readable(paths())
      if (!list.length) return
      const others = otherServers(tabStore.tabs, session)
      const answer = await formDialog(
        move ? 'Move to' : 'Copy to',
        [
          ...(others.length
            ? [
                {
                  key: 'server',
                  label: 'Server',
                  type: 'select',
                  value: session.id,
                  options: [
                    { value: session.id, label: `${session.profile.name} (this server)` },
                    ...others.map((tab) => ({ value: tab.id, label: tab.profile.name })),
                  ],
                },
              ]
            : []),
          { key: 'dest', label: 'Destination folder', value: state.cwd, required: true },
        ],
        { confirmText: move ? 'Move' : 'Copy' },
      )
      const dest = answer?.dest?.trim()
      if (!dest) return
      const target = others.find((tab) => tab.id === answer.server)
      if (target) return copyToServer(target, list, dest, move)
      if (!(await mayReplace(dest, list.map(basename)))) return
      await run(move ? moveToCommands(list, dest) : copyToCommands(list, dest))
      toast.ok(move ? 'Moved' : 'Copied')
    })

  async function copyToServer(target, list, dest, move) {
    if (!(await mayReplace(dest, list.map(basename), { sudo: false, on: target }))) return
    const failed = await pasteFromServer({
      api,
      source: session,
      session: target,
      list: transfers,
      clipboard: { paths: list, mode: move ? 'cut' : 'copy', sudo: browser.useSudo() },
      cwd: dest,
      sudo: false,
    })
    if (move) await browser.refresh()
    if (!failed.length) toast.ok(`${move ? 'Moved' : 'Copied'} to ${target.profile.name}`)
  }

  const symlink = verb('symlink', async (entry = browser.selected.value[0]) => {
    if (!entry) return
    readable([entry.path])
    const link = await promptDialog('Create symlink', 'Link path', joinPath(state.cwd, `${entry.name}-link`), {
      confirmText: 'Create',
    })
    if (link?.trim()) await run(symlinkCommand(entry.path, link.trim()))
  })

  function openPermissions() {
    const items = browser.selected.value
    if (!items.length) return
    dialogsOpen.permissions = { items, mode: items[0].mode || '644', hasDir: items.some((entry) => entry.isDir) }
  }

  const applyPermissions = verb('permissions', async (mode, recursive) => {
    const items = dialogsOpen.permissions?.items ?? []
    dialogsOpen.permissions = null
    await run(chmodCommands(readable(items.map((entry) => entry.path)), mode, recursive))
    toast.ok('Permissions updated')
  })

  const changeOwner = verb('owner', async () => {
    const items = browser.selected.value
    if (!items.length) return
    readable(items.map((entry) => entry.path))
    const fields = [
      { key: 'owner', label: 'Owner', value: items[0].owner, required: true },
      { key: 'group', label: 'Group', value: items[0].group },
    ]
    if (items.some((entry) => entry.isDir))
      fields.push({ key: 'recursive', label: 'Apply recursively', type: 'checkbox' })
    const answer = await formDialog('Change owner', fields, {
      message: `${countText(items.length)} selected`,
      confirmText: 'Apply',
    })
    if (!answer) return
    const commands = chownCommands(
      items.map((entry) => entry.path),
      answer.owner.trim(),
      String(answer.group ?? '').trim(),
      Boolean(answer.recursive),
    )
    // Only root gives files away.
    await run(commands, { sudo: !session.isRoot })
    toast.ok('Owner updated')
  })

  function copyPath() {
    navigator.clipboard?.writeText(paths().join('\n')).catch(toast.err)
  }

  function take(mode) {
    try {
      const list = readable(paths())
      if (list.length) toast.info(fillClipboard(mode, list, session, browser.useSudo()))
    } catch (failure) {
      toast.err(failure)
    }
  }

  const paste = verb('paste', async () => {
    const clipboard = fileClipboard.value
    if (!clipboard) return
    if (clipboard.serverId !== session.profile.id) return pasteBetween(clipboard)
    const kind = samePasteKind(clipboard, state.cwd)
    if (kind === 'duplicate') {
      await run(duplicateCommands(clipboard.paths, state.cwd))
      return toast.ok('Duplicated')
    }
    if (!(await mayReplace(state.cwd, clipboard.paths.map(basename)))) return
    if (kind === 'copy') {
      await run(pasteCopyCommands(clipboard.paths, state.cwd))
      return toast.ok('Copied')
    }
    clearClipboard()
    await run(pasteCutCommands(clipboard.paths, state.cwd))
    toast.ok('Moved')
  })

  async function pasteBetween(clipboard) {
    const source = pasteSource(tabStore.tabs, clipboard)
    if (!source) throw new Error(`Connect to ${clipboard.serverName} in a tab to paste files from it.`)
    const cwd = state.cwd
    if (
      !(await mayReplace(
        cwd,
        clipboard.paths.map((path) => basename(path)),
      ))
    )
      return
    const failed = await pasteFromServer({
      api,
      source,
      session,
      list: transfers,
      clipboard,
      cwd,
      sudo: browser.useSudo(),
    })
    if (clipboard.mode === 'cut') keepFailed(clipboard, failed)
    if (state.cwd === cwd) await browser.refresh()
  }

  // A task in the server's task list, whose log stays closed; its output
  // explains a failure.
  async function task(title, commands, success, tools, fallback) {
    let record = null
    try {
      for (const command of commands) {
        record = await session.job(title, command, { sudo: browser.useSudo(), show: false })
        if (record.status !== 'success') break
      }
      if (record?.status !== 'success') throw new Error(archiveFailureText(record?.output ?? '', tools, fallback))
      toast.ok(success)
    } finally {
      await browser.refresh()
    }
  }

  const extract = verb('extract', async (entry, ask) => {
    readable([entry.path])
    let dest = state.cwd
    if (ask) {
      dest = await promptDialog('Extract to', 'Destination folder', joinPath(state.cwd, archiveBaseName(entry.name)), {
        confirmText: 'Extract',
      })
      if (!dest?.trim()) return
      dest = dest.trim()
    }
    const conflicts = parseExistingNames(
      await session.run(extractConflictsCommand(entry.path, dest), { sudo: browser.useSudo() }),
    )
    if (!(await confirmReplace(conflicts, dest))) return
    await task(
      `Extract ${entry.name}`,
      [extractCommand(entry.path, dest, { replace: conflicts.length > 0 })],
      `Extracted ${entry.name}`,
      EXTRACT_TOOLS,
      'Extraction failed',
    )
  })

  const compress = verb('compress', async () => {
    const items = browser.selected.value
    if (!items.length) return
    readable(items.map((entry) => entry.path))
    const suggested = items.length === 1 ? items[0].name : state.cwd === '/' ? 'archive' : basename(state.cwd)
    const answer = await formDialog(
      'Compress',
      [
        { key: 'name', label: 'Archive name', value: suggested, required: true },
        {
          key: 'format',
          label: 'Format',
          type: 'select',
          value: 'tar.gz',
          options: ['tar.gz', 'zip', 'tar.xz', 'tar'].map((format) => ({ value: format, label: `.${format}` })),
        },
      ],
      { confirmText: 'Compress' },
    )
    if (!answer) return
    const file = `${answer.name.trim()}.${answer.format}`
    const existing = parseExistingNames(
      await session.run(existingNamesCommands(state.cwd, [file])[0], { sudo: browser.useSudo() }),
    )
    if (!(await confirmReplace(existing, state.cwd))) return
    const commands = compressCommands(
      state.cwd,
      items.map((entry) => entry.name),
      file,
      answer.format,
    )
    await task(`Compress ${file}`, commands, `Created ${file}`, COMPRESS_TOOLS, 'Compression failed')
  })

  async function chooseLocal(options) {
    try {
      const chosen = await plugin('dialog:open', options)
      if (!chosen) return []
      return Array.isArray(chosen) ? chosen : [chosen]
    } catch (failure) {
      toast.err(failure)
      return []
    }
  }

  // Transfers run beside the runner (each has its record, progress and
  // Cancel); only the question before them goes through it.
  async function upload(localPaths) {
    if (!localPaths.length) return
    const cwd = state.cwd
    const sudo = browser.useSudo()
    const asked = await action.run(() => mayReplace(cwd, localPaths.map(transferName)), { name: 'upload' })
    if (!asked.ok || !asked.value) return
    await uploadPaths({ api, session, list: transfers, paths: localPaths, cwd, sudo })
    if (state.cwd === cwd) await browser.refresh()
  }

  const uploadFiles = async () => upload(await chooseLocal({ title: 'Upload files', multiple: true, directory: false }))
  const uploadFolders = async () =>
    upload(await chooseLocal({ title: 'Upload folders', multiple: true, directory: true }))

  async function download() {
    const items = browser.selected.value
    if (!items.length) return
    try {
      readable(items.map((entry) => entry.path))
    } catch (failure) {
      return toast.err(failure)
    }
    const [localDir] = await chooseLocal({ title: 'Download to…', multiple: false, directory: true })
    if (!localDir) return
    await downloadItems({ api, session, list: transfers, items, localDir, sudo: browser.useSudo() })
  }

  const cancel = (id) => {
    const record = transfers.find((each) => each.id === id)
    if (record) cancelTransfer(api, record)
  }

  // Opening an entry: a folder is browsed, a regular file goes to the editor.
  function open(entry) {
    if (browser.unreadable(entry.path)) return toast.err(unreadableNameText(entry.name))
    if (entry.isDir) return browser.browse(entry.path)
    const refusal = editorRefusal(entry)
    if (refusal) return toast.err(refusal)
    dialogsOpen.editor = { path: entry.path, size: entry.size, sudo: browser.useSudo() }
  }

  return {
    action,
    transfers,
    dialogsOpen,
    newFolder,
    newFile,
    rename,
    remove,
    copyTo: copyOrMoveTo(false),
    moveTo: copyOrMoveTo(true),
    symlink,
    openPermissions,
    applyPermissions,
    changeOwner,
    copyPath,
    copy: () => take('copy'),
    cut: () => take('cut'),
    paste,
    extract,
    compress,
    upload,
    uploadFiles,
    uploadFolders,
    download,
    cancel,
    open,
  }
}
