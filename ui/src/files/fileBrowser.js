// The browsing state of one file manager: the folder shown, its entries, the
// history, sudo mode, filter, sort and selection, and the verbs that change
// them. Plain state over a session, so that it is tested without a page.
import { computed, markRaw, reactive } from 'vue'
import { errorText } from '../utils.js'
import { dirname } from '../utils.js'
import { CommandError } from '../session/CommandError.js'
import { existingNamesCommands, parseExistingNames } from './operations.js'
import {
  clickSelection,
  steppedSelection,
  typeAheadIndex,
  hasUnreadableName,
  listingCommand,
  listingErrorText,
  listingReader,
  nameOwners,
  nextSort,
  orderListing,
  ownerNamesCommand,
  UNREADABLE,
  parseOwnerNames,
  prepareListing,
  resolvePath,
  unknownOwners,
  unreadableNameText,
  visibleEntries,
  warmListing,
} from './listing.js'

export function createFileBrowser(session) {
  const state = reactive({
    cwd: '',
    pathText: '',
    editingPath: false,
    // Large folders hold many thousands of entries: kept raw, replaced whole.
    entries: markRaw([]),
    loading: false,
    // The folder being opened while `loading`, so that the page can say which.
    loadingPath: '',
    error: '',
    sudo: session.isRoot,
    showHidden: true,
    filter: '',
    selection: markRaw(new Set()),
    anchor: null,
    // The row the arrow keys and type-ahead move from.
    cursor: null,
    sort: { key: 'name', dir: 1 },
    back: [],
    forward: [],
  })
  // Each listing gets a number; only the newest one asked for may land, so a
  // slow answer for a folder left behind never replaces the one now shown.
  // The one on its way is stopped when another is asked for.
  let lastRequest = 0
  let underway = null
  // Owner and group names by id, for the life of the page.
  const owners = { users: new Map(), groups: new Map() }
  // Paths whose U+FFFD the server really has in its names (see hasUnreadableName).
  const exactNames = new Set()
  const unreadable = (path) => hasUnreadableName(path, exactNames)

  // A name with U+FFFD is asked for by that text: found, the server has it,
  // unless another entry shows the same text (one of the two is not UTF-8,
  // and which cannot be told). Rare enough to cost a command only when seen.
  async function checkExactNames(listing, sudo) {
    const marked = listing.entries.filter((entry) => entry.name.includes(UNREADABLE))
    for (const entry of marked) exactNames.delete(entry.path)
    if (!marked.length || unreadable(listing.cwd)) return
    const count = new Map()
    for (const entry of marked) count.set(entry.name, (count.get(entry.name) ?? 0) + 1)
    const names = [...count].filter(([, n]) => n === 1).map(([name]) => name)
    if (!names.length) return
    const found = new Set()
    for (const command of existingNamesCommands(listing.cwd, names))
      for (const name of parseExistingNames(await session.run(command, { sudo }))) found.add(name)
    for (const entry of marked) if (found.has(entry.name) && count.get(entry.name) === 1) exactNames.add(entry.path)
  }

  const home = () => session.info?.home || '/'
  const useSudo = () => state.sudo && !session.isRoot

  const visible = computed(() =>
    markRaw(visibleEntries(state.entries, { showHidden: state.showHidden, filter: state.filter, sort: state.sort })),
  )
  // The selection read once: read from the state for each of many thousands
  // of entries, it would cost more than the loop itself.
  const selected = computed(() => {
    const selection = state.selection
    return selection.size ? state.entries.filter((entry) => selection.has(entry.path)) : []
  })

  function setSelection(selection, anchor = state.anchor) {
    state.selection = markRaw(selection)
    state.anchor = anchor
  }

  // Owner and group names of ids not known yet and not in `asked`: an id the
  // server has no name for stays a number.
  async function nameNewOwners(entries, asked) {
    const missing = unknownOwners(entries, owners)
    const uids = missing.uids.filter((id) => !asked.uids.has(id))
    const gids = missing.gids.filter((id) => !asked.gids.has(id))
    if (!uids.length && !gids.length) return
    for (const id of uids) asked.uids.add(id)
    for (const id of gids) asked.gids.add(id)
    try {
      const found = parseOwnerNames(await session.run(ownerNamesCommand(uids, gids)))
      for (const [id, name] of found.users) owners.users.set(id, name)
      for (const [id, name] of found.groups) owners.groups.set(id, name)
    } catch {
      // Numbers stand in for names the server would not give.
    }
  }

  // A folder's listing is streamed and read while it comes: a large folder's
  // output is megabytes, and as one reply the page would parse it in one task.
  // The names of its owners are asked for as soon as its first entries are
  // read, beside the rest of it: a folder's entries mostly share a few.
  async function listFolder(target, signal) {
    const sudo = useSudo()
    const command = listingCommand(target)
    const reader = listingReader()
    const asked = { uids: new Set(), gids: new Set() }
    let naming = null
    const push = (piece) => {
      const read = reader.push(piece)
      if (!naming)
        read.then(() => {
          if (!naming && reader.entries().length) naming = nameNewOwners(reader.entries(), asked)
        })
      return read
    }
    const out = await session.execStreamed(command, push, { sudo, signal })
    if (out.code !== 0) throw new CommandError({ code: out.code, stdout: '', stderr: out.stderr }, command)
    const listing = await reader.end()
    await checkExactNames(listing, sudo).catch(() => {})
    await naming
    await nameNewOwners(listing.entries, asked)
    if (signal.aborted) return listing
    nameOwners(listing.entries, owners)
    await prepareListing(listing.entries)
    if (!signal.aborted) await orderListing(listing.entries, state.sort)
    return listing
  }

  async function browse(path, { history = true } = {}) {
    const target = resolvePath(path, home())
    const request = ++lastRequest
    underway?.abort()
    const controller = (underway = new AbortController())
    state.loading = true
    state.loadingPath = target
    state.error = ''
    try {
      if (unreadable(target)) throw new Error(unreadableNameText(target))
      const { cwd, entries } = await listFolder(target, controller.signal)
      if (request !== lastRequest) return
      if (history && state.cwd && state.cwd !== cwd) {
        state.back.push(state.cwd)
        state.forward = []
      }
      state.cwd = cwd
      state.pathText = cwd
      state.entries = markRaw(entries)
      setSelection(new Set(), null)
      warmListing(entries).catch(() => {})
    } catch (failure) {
      if (request !== lastRequest) return
      state.error = listingErrorText(errorText(failure), { sudo: useSudo(), isRoot: session.isRoot })
      if (!state.cwd) {
        state.cwd = target
        state.pathText = target
      }
    } finally {
      if (request === lastRequest) {
        underway = null
        state.loading = false
        state.loadingPath = ''
      }
    }
  }

  const refresh = () => browse(state.cwd || home(), { history: false })

  function goBack() {
    if (!state.back.length) return
    const previous = state.back.pop()
    if (state.cwd) state.forward.push(state.cwd)
    return browse(previous, { history: false })
  }

  function goForward() {
    if (!state.forward.length) return
    const next = state.forward.pop()
    if (state.cwd) state.back.push(state.cwd)
    return browse(next, { history: false })
  }

  const goUp = () => browse(dirname(state.cwd))
  const goHome = () => browse(home())

  function setSudo(on) {
    state.sudo = Boolean(on)
    if (state.cwd) refresh()
  }

  function submitPath() {
    state.editingPath = false
    const text = state.pathText.trim()
    if (text !== state.cwd) return browse(text)
    state.pathText = state.cwd
  }

  function cancelPath() {
    state.editingPath = false
    state.pathText = state.cwd
  }

  function click(entry, { toggle = false, range = false } = {}) {
    const next = clickSelection({
      selection: state.selection,
      anchor: state.anchor,
      visible: visible.value,
      path: entry.path,
      toggle,
      range,
    })
    setSelection(next.selection, next.anchor)
    state.cursor = entry.path
  }

  // A right click on a row outside the selection selects only that row.
  function contextSelect(entry) {
    state.cursor = entry.path
    if (!state.selection.has(entry.path)) setSelection(new Set([entry.path]), entry.path)
  }

  // Answers the index of the row moved to, or -1.
  function step(rows, { extend = false } = {}) {
    const next = steppedSelection({
      visible: visible.value,
      anchor: state.anchor,
      cursor: state.cursor,
      step: rows,
      extend,
    })
    if (!next) return -1
    setSelection(next.selection, next.anchor)
    state.cursor = next.cursor
    return next.index
  }

  // Letters typed within a second of each other make one prefix.
  const TYPE_AHEAD_MS = 1000
  let typed = ''
  let typedAt = -Infinity
  function typeAhead(char, now = Date.now()) {
    typed = now - typedAt > TYPE_AHEAD_MS ? char : typed + char
    typedAt = now
    const index = typeAheadIndex(visible.value, state.cursor, typed)
    if (index === -1) return -1
    const path = visible.value[index].path
    setSelection(new Set([path]), path)
    state.cursor = path
    return index
  }

  const selectAll = () => setSelection(new Set(visible.value.map((entry) => entry.path)))
  const clearSelection = () => setSelection(new Set())
  const sortBy = (key) => (state.sort = nextSort(state.sort, key))

  // Parameters of session.navigate("files", { path, sudo }).
  function takeNavigation(params) {
    if (params?.module !== 'files' || !params.path) return false
    if (params.sudo) state.sudo = true
    browse(params.path)
    return true
  }

  return {
    state,
    visible,
    selected,
    home,
    useSudo,
    unreadable,
    browse,
    refresh,
    goBack,
    goForward,
    goUp,
    goHome,
    setSudo,
    submitPath,
    cancelPath,
    click,
    contextSelect,
    step,
    typeAhead,
    selectAll,
    clearSelection,
    sortBy,
    takeNavigation,
  }
}
