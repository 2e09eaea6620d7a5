// The verbs of the file manager page: every file operation with its dialog
// and toasts, the clipboard, extract and compress as tasks, and the
// transfers. The page binds them to buttons, menus and keys.
import { reactive } from 'vue'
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
} from './archives.js'
import { clearClipboard, fileClipboard, fillClipboard, keepFailed } from './clipboard.js'
import { operationSudoTip, withSudoTip } from './listing.js'
import {
  chmodCommands,
  chownCommands,
  copyToCommands,
  countText,
  deleteCommands,
  duplicateCommands,
  itemsText,
  moveToCommands,
  newFileCommand,
  newFolderCommand,
  pasteCopyCommands,
  pasteCutCommands,
  renameCommand,
  samePasteKind,
  symlinkCommand,
} from './operations.js'
import { downloadItems, existingText, pasteFromServer, pasteSource, uploadPaths } from './transfers.js'

export function useFileActions(session, browser) {
  const { state } = browser
  const transfers = reactive([])
  const dialogsOpen = reactive({ editor: null, permissions: null })

  const paths = () => browser.selected.value.map((entry) => entry.path)

  // Runs the commands one after another as the page's user (or root in sudo
  // mode); toasts the outcome and refreshes the folder either way.
  async function run(commands, success, { sudo = browser.useSudo() } = {}) {
    try {
      for (const command of [commands].flat()) await session.run(command, { sudo })
      if (success) toast.ok(success)
    } catch (failure) {
      toast.err(withSudoTip(errorText(failure), { sudo, isRoot: session.isRoot }, operationSudoTip))
    }
    await browser.refresh()
  }

  async function newFolder() {
    const name = await promptDialog('New folder', 'Folder name')
    if (name?.trim()) await run(newFolderCommand(state.cwd, name.trim()))
  }

  async function newFile() {
    const name = await promptDialog('New file', 'File name')
    if (name?.trim()) await run(newFileCommand(state.cwd, name.trim()))
  }

  async function rename(entry = browser.selected.value[0]) {
    if (!entry) return
    const name = await promptDialog('Rename', 'New name', entry.name, { confirmText: 'Rename' })
    if (!name?.trim() || name.trim() === entry.name) return
    await run(renameCommand(entry.path, name.trim()))
  }

  async function remove() {
    const list = paths()
    if (!list.length) return
    const what = itemsText(list)
    const sure = await confirmDialog('Delete permanently?', `Delete ${what}? This cannot be undone.`, {
      danger: true,
      confirmText: 'Delete',
    })
    if (sure) await run(deleteCommands(list), `Deleted ${what}`)
  }

  async function copyOrMoveTo(move) {
    const list = paths()
    if (!list.length) return
    const dest = await promptDialog(move ? 'Move to' : 'Copy to', 'Destination folder', state.cwd, {
      confirmText: move ? 'Move' : 'Copy',
    })
    if (!dest?.trim()) return
    const commands = move ? moveToCommands(list, dest.trim()) : copyToCommands(list, dest.trim())
    await run(commands, move ? 'Moved' : 'Copied')
  }

  async function symlink(entry = browser.selected.value[0]) {
    if (!entry) return
    const link = await promptDialog('Create symlink', 'Link path', joinPath(state.cwd, `${entry.name}-link`), {
      confirmText: 'Create',
    })
    if (link?.trim()) await run(symlinkCommand(entry.path, link.trim()))
  }

  function openPermissions() {
    const items = browser.selected.value
    if (!items.length) return
    dialogsOpen.permissions = { items, mode: items[0].mode || '644', hasDir: items.some((entry) => entry.isDir) }
  }

  async function applyPermissions(mode, recursive) {
    const items = dialogsOpen.permissions?.items ?? []
    dialogsOpen.permissions = null
    await run(
      chmodCommands(
        items.map((entry) => entry.path),
        mode,
        recursive,
      ),
      'Permissions updated',
    )
  }

  async function changeOwner() {
    const items = browser.selected.value
    if (!items.length) return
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
    await run(commands, 'Owner updated', { sudo: !session.isRoot })
  }

  function copyPath() {
    navigator.clipboard?.writeText(paths().join('\n')).catch(toast.err)
  }

  function take(mode) {
    const list = paths()
    if (list.length) toast.info(fillClipboard(mode, list, session, browser.useSudo()))
  }

  async function paste() {
    const clipboard = fileClipboard.value
    if (!clipboard) return
    if (clipboard.serverId !== session.profile.id) return pasteBetween(clipboard)
    const kind = samePasteKind(clipboard, state.cwd)
    if (kind === 'duplicate') return run(duplicateCommands(clipboard.paths, state.cwd), 'Duplicated')
    if (kind === 'copy') return run(pasteCopyCommands(clipboard.paths, state.cwd), 'Copied')
    clearClipboard()
    return run(pasteCutCommands(clipboard.paths, state.cwd), 'Moved')
  }

  async function pasteBetween(clipboard) {
    const source = pasteSource(tabStore.tabs, clipboard)
    if (!source) {
      toast.err(`Connect to ${clipboard.serverName} in a tab to paste files from it.`)
      return
    }
    const cwd = state.cwd
    const names = new Set(state.entries.map((entry) => entry.name))
    const existing = clipboard.paths.map((path) => basename(path)).filter((name) => names.has(name))
    if (existing.length) {
      const sure = await confirmDialog('Replace existing items?', existingText(existing, cwd), {
        danger: true,
        confirmText: 'Replace',
      })
      if (!sure) return
    }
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
    for (const command of commands) {
      record = await session.job(title, command, { sudo: browser.useSudo(), show: false })
      if (record.status !== 'success') break
    }
    if (record?.status === 'success') toast.ok(success)
    else toast.err(archiveFailureText(record?.output ?? '', tools, fallback))
    await browser.refresh()
  }

  async function extract(entry, ask) {
    let dest = state.cwd
    if (ask) {
      dest = await promptDialog('Extract to', 'Destination folder', joinPath(state.cwd, archiveBaseName(entry.name)), {
        confirmText: 'Extract',
      })
      if (!dest?.trim()) return
      dest = dest.trim()
    }
    await task(
      `Extract ${entry.name}`,
      [extractCommand(entry.path, dest)],
      `Extracted ${entry.name}`,
      EXTRACT_TOOLS,
      'Extraction failed',
    )
  }

  async function compress() {
    const items = browser.selected.value
    if (!items.length) return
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
    const commands = compressCommands(
      state.cwd,
      items.map((entry) => entry.name),
      file,
      answer.format,
    )
    await task(`Compress ${file}`, commands, `Created ${file}`, COMPRESS_TOOLS, 'Compression failed')
  }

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

  async function upload(localPaths) {
    if (!localPaths.length) return
    const cwd = state.cwd
    await uploadPaths({ api, session, list: transfers, paths: localPaths, cwd, sudo: browser.useSudo() })
    if (state.cwd === cwd) await browser.refresh()
  }

  const uploadFiles = async () => upload(await chooseLocal({ title: 'Upload files', multiple: true, directory: false }))
  const uploadFolders = async () =>
    upload(await chooseLocal({ title: 'Upload folders', multiple: true, directory: true }))

  async function download() {
    const items = browser.selected.value
    if (!items.length) return
    const [localDir] = await chooseLocal({ title: 'Download to…', multiple: false, directory: true })
    if (!localDir) return
    await downloadItems({ api, session, list: transfers, items, localDir, sudo: browser.useSudo() })
  }

  // Opening an entry: a folder is browsed, a file goes to the editor.
  function open(entry) {
    if (entry.isDir) return browser.browse(entry.path)
    dialogsOpen.editor = { path: entry.path, size: entry.size, sudo: browser.useSudo() }
  }

  return {
    transfers,
    dialogsOpen,
    newFolder,
    newFile,
    rename,
    remove,
    copyTo: () => copyOrMoveTo(false),
    moveTo: () => copyOrMoveTo(true),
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
    open,
  }
}
