// A folder's listing: the command, its parser, the permission text of an
// entry, and which entries the page shows in which order and selects.
import { sh } from '../shell.js'
import { joinPath } from '../utils.js'

// NUL-separated fields, so that no byte a name may hold (a blank, a line feed)
// can split it. The current folder first, as the shell reports it.
// When cd fails the shell's own message may not say why (dash prints only
// "can't cd to"), so the listing names the reason itself: the page offers
// sudo mode on "Permission denied".
export function listingCommand(dir) {
  const reason = sh`if [ ! -e ${dir} ]; then r='No such file or directory'; elif [ -d ${dir} ]; then r='Permission denied'; else r='Not a directory'; fi`
  return sh`cd -- ${dir} 2>/dev/null || { ${reason}; printf 'cd: %s: %s\\n' ${dir} "$r" >&2; exit 1; } && printf '%s\\0' "$(pwd)" && find . -mindepth 1 -maxdepth 1 -printf '%f\\0%y\\0%s\\0%m\\0%u\\0%g\\0%T@\\0%l\\0%Y\\0'`
}

const FIELDS_PER_ENTRY = 9

export function parseListing(output) {
  const fields = String(output).split('\0')
  const cwd = fields[0] || '/'
  const entries = []
  for (let at = 1; at + FIELDS_PER_ENTRY <= fields.length; at += FIELDS_PER_ENTRY) {
    const [name, type, size, mode, owner, group, mtime, target, targetType] = fields.slice(at, at + FIELDS_PER_ENTRY)
    entries.push({
      name,
      path: joinPath(cwd, name),
      type,
      size: Number(size),
      mode,
      owner,
      group,
      mtime: Math.floor(Number(mtime)),
      target,
      targetType,
      isDir: type === 'd' || (type === 'l' && targetType === 'd'),
    })
  }
  return { cwd, entries }
}

const LETTERS = 'rwxrwxrwx'

export function permissionString(entry) {
  const bits = parseInt(entry.mode, 8) || 0
  const kind = entry.type === 'd' ? 'd' : entry.type === 'l' ? 'l' : '-'
  const chars = [...LETTERS].map((letter, i) => (bits & (0o400 >> i) ? letter : '-'))
  const special = (mask, index, set, unset) => {
    if (bits & mask) chars[index] = chars[index] === 'x' ? set : unset
  }
  special(0o4000, 2, 's', 'S')
  special(0o2000, 5, 's', 'S')
  special(0o1000, 8, 't', 'T')
  return kind + chars.join('')
}

// Digit runs by number, case and accents ignored; the tie-break and the plain
// columns use the locale's ordinary order. One collator each: building one
// per comparison would cost more than the sort of a large folder.
const natural = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })
const plain = new Intl.Collator()

export const SORT_KEYS = ['name', 'size', 'mtime', 'mode', 'owner']

const BY_KEY = {
  size: (a, b) => a.size - b.size,
  mtime: (a, b) => a.mtime - b.mtime,
  mode: (a, b) => plain.compare(a.mode, b.mode),
  owner: (a, b) => plain.compare(a.owner, b.owner),
}

// `ranks` holds each entry's place by name (listingRanks): the same order as
// comparing the names, far cheaper.
function compareEntries(a, b, { key = 'name', dir = 1 }, ranks) {
  if (a.isDir !== b.isDir) return a.isDir ? -1 : 1
  const byKey = key === 'name' ? ranks.natural.get(a) - ranks.natural.get(b) : BY_KEY[key](a, b)
  return dir * byKey || ranks.plain.get(a) - ranks.plain.get(b)
}

// Collation is the dear part of sorting a large folder, and every sort and
// filter keystroke sorts it again: each name's place in both orders is found
// once per listing, and the sorts compare places. Names the collator holds
// equal share a place.
const ranksByListing = new WeakMap()

function placesBy(entries, collator) {
  const order = entries.slice().sort((a, b) => collator.compare(a.name, b.name))
  const places = new Map()
  order.forEach((entry, i) => {
    const tied = i > 0 && collator.compare(order[i - 1].name, entry.name) === 0
    places.set(entry, tied ? places.get(order[i - 1]) : i)
  })
  return places
}

function listingRanks(entries) {
  let ranks = ranksByListing.get(entries)
  if (!ranks) {
    let plainPlaces = null
    ranks = {
      natural: placesBy(entries, natural),
      // Only ties need it; a listing sorted by name alone seldom has any.
      get plain() {
        return (plainPlaces ??= placesBy(entries, plain))
      },
    }
    ranksByListing.set(entries, ranks)
  }
  return ranks
}

// The entries shown: hidden names only when asked, the filter as a part of the
// name in any case, folders first, then the sort.
export function visibleEntries(entries, { showHidden = true, filter = '', sort = { key: 'name', dir: 1 } } = {}) {
  const needle = filter.toLowerCase()
  const shown = entries.filter(
    (entry) => (showHidden || !entry.name.startsWith('.')) && (!needle || entry.name.toLowerCase().includes(needle)),
  )
  const ranks = listingRanks(entries)
  return shown.sort((a, b) => compareEntries(a, b, sort, ranks))
}

// A click on a header: the current key turns round, a new one starts ascending.
export function nextSort(current, key) {
  return current.key === key ? { key, dir: -current.dir } : { key, dir: 1 }
}

// The selection after a click on the entry at `path` among the visible rows.
export function clickSelection({ selection, anchor, visible, path, toggle = false, range = false }) {
  if (range && anchor !== null && anchor !== undefined) {
    const from = visible.findIndex((entry) => entry.path === anchor)
    const to = visible.findIndex((entry) => entry.path === path)
    if (from !== -1 && to !== -1) {
      const next = new Set(selection)
      for (let i = Math.min(from, to); i <= Math.max(from, to); i++) next.add(visible[i].path)
      return { selection: next, anchor }
    }
  }
  if (toggle) {
    const next = new Set(selection)
    if (next.has(path)) next.delete(path)
    else next.add(path)
    return { selection: next, anchor: path }
  }
  return { selection: new Set([path]), anchor: path }
}

// "~" and "~/…" stand for the home folder; an empty path for the root.
export function resolvePath(path, home) {
  const text = String(path ?? '').trim()
  if (!text) return '/'
  if (text === '~') return home || '/'
  if (text.startsWith('~/')) return joinPath(home || '/', text.slice(2))
  return text
}

// The breadcrumbs of a folder: "/" and one per component, each with its prefix.
export function breadcrumbs(cwd) {
  const crumbs = [{ label: '/', path: '/' }]
  let path = ''
  for (const part of String(cwd).split('/').filter(Boolean)) {
    path += `/${part}`
    crumbs.push({ label: part, path })
  }
  return crumbs
}

export const ARCHIVE_ICON_KIND = 'archive'
const KEY_NAME = /\.(pem|key|crt|pub)$/i

// Which icon a row shows: folder, archive, key or file.
export function entryIcon(entry, isArchive) {
  if (entry.isDir) return 'folder'
  if (isArchive) return ARCHIVE_ICON_KIND
  return KEY_NAME.test(entry.name) ? 'key' : 'file'
}

export const sudoTip = 'Tip: enable "sudo" mode to browse as root.'
export const operationSudoTip = 'Tip: enable "sudo" mode to change files as root.'

// A refusal's text, with the tip when sudo mode would help.
export function withSudoTip(text, { sudo, isRoot }, tip) {
  if (/permission denied/i.test(text) && !sudo && !isRoot) return `${text}\n${tip}`
  return text
}

// The text of a failed listing, with the tip when sudo mode would help.
export const listingErrorText = (text, modes) => withSudoTip(text, modes, sudoTip)

export const statusText = (visibleCount, selected, formatBytes) => {
  let text = `${visibleCount} items`
  if (selected.length) {
    const size = selected.filter((entry) => !entry.isDir).reduce((sum, entry) => sum + entry.size, 0)
    text += `, ${selected.length} selected (${formatBytes(size)})`
  }
  return text
}

export function scriptSamples() {
  return [listingCommand("/srv/it's here"), listingCommand('-odd')]
}
