// The file manager page's state and verbs: the browser (fileBrowser.js) and
// its verbs (useFileActions.js), the toolbar's buttons, the context menus, the
// page's keys and local files dropped on the window. Files.vue lays them out.
import { computed, markRaw, onBeforeUnmount, provide, reactive, ref, watch } from 'vue'
import {
  Archive,
  ArrowLeft,
  ArrowRight,
  ArrowUp,
  ClipboardPaste,
  Copy,
  Download,
  FilePlus,
  FolderPlus,
  FolderUp,
  House,
  RefreshCw,
  Scissors,
  ShieldCheck,
  Trash2,
  Upload,
  UserPen,
} from 'lucide-vue-next'
import { PAGE_RUNNER } from '../composables/usePage.js'
import { listen } from '../bridge.js'
import { dialogs } from '../stores/dialogs.js'
import { formatBytes } from '../utils.js'
import { archiveKind } from './archives.js'
import { fileClipboard } from './clipboard.js'
import { createFileBrowser } from './fileBrowser.js'
import { breadcrumbs, statusText } from './listing.js'
import { useFileActions } from './useFileActions.js'
import { useFileKeys } from './useFileKeys.js'

// active(): whether the page is on screen; table: the listing's element.
export function useFilesPage(session, { active, table }) {
  const browser = createFileBrowser(session)
  const { state, visible, selected } = browser
  const actions = useFileActions(session, browser)
  // The page's buttons wait and spin by the verbs' runner.
  provide(PAGE_RUNNER, actions.action)
  // Another folder is being opened: the one shown is about to go.
  const opening = computed(() => state.loading && state.loadingPath && state.loadingPath !== state.cwd)
  const dialogOpen = () => Boolean(dialogs.length || actions.dialogsOpen.editor || actions.dialogsOpen.permissions)
  const menu = ref(null)
  const dragOver = ref(false)

  // The toolbar's buttons. A `task` waits while any verb runs and spins while
  // its own does; the others wait for nothing.
  const navigation = computed(() => [
    { label: 'Back', icon: ArrowLeft, disabled: !state.back.length, run: browser.goBack },
    { label: 'Forward', icon: ArrowRight, disabled: !state.forward.length, run: browser.goForward },
    { label: 'Up', icon: ArrowUp, disabled: state.cwd === '/', run: browser.goUp },
    { label: 'Home', icon: House, run: browser.goHome },
  ])
  const making = computed(() => [
    { text: 'Upload', icon: Upload, task: 'upload', run: actions.uploadFiles },
    { text: 'Folder', label: 'Upload folder', icon: FolderUp, task: 'uploadFolders', run: actions.uploadFolders },
    { text: 'New folder', icon: FolderPlus, task: 'newFolder', run: actions.newFolder },
    { text: 'New file', icon: FilePlus, task: 'newFile', run: actions.newFile },
    { text: 'Download', icon: Download, disabled: !hasSelection.value, run: actions.download },
  ])
  const clipping = computed(() => [
    { label: 'Copy', icon: Copy, disabled: !hasSelection.value, run: actions.copy },
    { label: 'Cut', icon: Scissors, disabled: !hasSelection.value, run: actions.cut },
  ])
  const changing = computed(() => [
    { label: 'Compress', icon: Archive, task: 'compress', disabled: !hasSelection.value, run: actions.compress },
    {
      label: 'Permissions',
      icon: ShieldCheck,
      task: 'permissions',
      disabled: !hasSelection.value,
      run: actions.openPermissions,
    },
    { label: 'Change owner', icon: UserPen, task: 'owner', disabled: !hasSelection.value, run: actions.changeOwner },
    {
      label: 'Delete',
      icon: Trash2,
      task: 'remove',
      variant: 'danger',
      disabled: !hasSelection.value,
      run: actions.remove,
    },
  ])

  const clipboard = fileClipboard
  const ownClipboard = computed(() => clipboard.value?.serverId === session.profile.id)
  const cutHere = computed(() =>
    clipboard.value?.mode === 'cut' && ownClipboard.value ? new Set(clipboard.value.paths) : new Set(),
  )
  const hasSelection = computed(() => state.selection.size > 0)
  const single = computed(() => (selected.value.length === 1 ? selected.value[0] : null))
  const status = computed(() => statusText(visible.value.length, selected.value, formatBytes))
  const emptyText = computed(() => (state.filter ? 'No matching files' : 'This folder is empty'))
  const crumbs = computed(() => breadcrumbs(state.cwd))
  const selectionKeys = computed(() => state.selection)
  // One function for the life of the page: a new one at each render would have
  // the table draw its rows again at every key typed in the filter.
  const rowClass = (entry) => (cutHere.value.has(entry.path) ? 'files-cut' : '')

  // Navigation asked for by another module, also before this page existed.
  watch(
    () => session.navParams,
    (params) => {
      if (browser.takeNavigation(params)) session.navParams = null
    },
    { immediate: true },
  )
  watch(
    active,
    (shown) => {
      if (shown && !state.cwd && !state.loading) browser.goHome()
    },
    { immediate: true },
  )

  function rowClick(entry, event) {
    browser.click(entry, { toggle: event.ctrlKey || event.metaKey, range: event.shiftKey })
  }

  function rowMenu(entry, event) {
    browser.contextSelect(entry)
    const items = selected.value
    const one = items.length === 1 ? items[0] : null
    const archive = one && !one.isDir && archiveKind(one.name)
    menu.value = {
      x: event.clientX,
      y: event.clientY,
      items: [
        { label: one?.isDir ? 'Open' : 'Open / Edit', hidden: !one, action: () => actions.open(one) },
        { label: 'Download', icon: Download, action: actions.download },
        { divider: true },
        { label: 'Copy', icon: Copy, action: actions.copy },
        { label: 'Cut', icon: Scissors, action: actions.cut },
        { label: 'Copy to…', action: actions.copyTo },
        { label: 'Move to…', action: actions.moveTo },
        { divider: true, hidden: !one },
        { label: 'Rename', hidden: !one, action: () => actions.rename(one) },
        { label: 'Create symlink', hidden: !one, action: () => actions.symlink(one) },
        { divider: true, hidden: !archive },
        { label: 'Extract here', hidden: !archive, action: () => actions.extract(one, false) },
        { label: 'Extract to…', hidden: !archive, action: () => actions.extract(one, true) },
        { divider: true },
        { label: 'Compress…', icon: Archive, action: actions.compress },
        { label: 'Permissions…', icon: ShieldCheck, action: actions.openPermissions },
        { label: 'Change owner…', icon: UserPen, action: actions.changeOwner },
        { label: 'Copy path', action: actions.copyPath },
        { divider: true },
        { label: 'Delete', icon: Trash2, danger: true, action: actions.remove },
      ],
    }
  }

  const onRow = (event) => Boolean(event.target.closest('.data-table-row, .data-table-head'))

  function backgroundClick(event) {
    if (!onRow(event)) browser.clearSelection()
  }

  function backgroundMenu(event) {
    if (onRow(event)) return
    event.preventDefault()
    browser.clearSelection()
    const other = clipboard.value && !ownClipboard.value
    menu.value = {
      x: event.clientX,
      y: event.clientY,
      items: [
        {
          label: other ? `Paste from ${clipboard.value.serverName}` : 'Paste',
          icon: ClipboardPaste,
          disabled: !clipboard.value,
          action: actions.paste,
        },
        { divider: true },
        { label: 'New folder', icon: FolderPlus, action: actions.newFolder },
        { label: 'New file', icon: FilePlus, action: actions.newFile },
        { label: 'Upload files', icon: Upload, action: actions.uploadFiles },
        { label: 'Upload folder', icon: FolderUp, action: actions.uploadFolders },
        { divider: true },
        { label: 'Refresh', icon: RefreshCw, action: browser.refresh },
      ],
    }
  }

  // Local files dragged onto the window: only the page on screen takes them,
  // and not while a dialog is open over it.
  function onDrag({ payload }) {
    if (!active()) return
    if (dialogOpen()) {
      dragOver.value = false
      return
    }
    if (payload.type === 'enter' || payload.type === 'over') dragOver.value = true
    else if (payload.type === 'leave') dragOver.value = false
    else if (payload.type === 'drop') {
      dragOver.value = false
      if (payload.paths?.length) actions.upload(payload.paths)
    }
  }

  let unlisten = null
  let destroyed = false
  listen('drag-drop', onDrag).then(
    (stop) => (destroyed ? stop() : (unlisten = stop)),
    () => {},
  )
  onBeforeUnmount(() => {
    destroyed = true
    unlisten?.()
  })

  useFileKeys({
    enabled: () => active() && !dialogOpen() && !menu.value,
    browser,
    actions,
    single,
    clipboard,
    table,
  })

  // The browser and the verbs are read as they are, not through another proxy.
  return reactive({
    browser: markRaw(browser),
    state,
    visible,
    actions: markRaw(actions),
    opening,
    menu,
    dragOver,
    navigation,
    making,
    clipping,
    changing,
    clipboard,
    status,
    emptyText,
    crumbs,
    selectionKeys,
    rowClass,
    rowClick,
    rowMenu,
    backgroundClick,
    backgroundMenu,
  })
}
