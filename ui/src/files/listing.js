// A folder's listing: the command, its parser, the permission text of an
// entry, and which entries the page shows in which order and selects.
import { sh, unquoted } from '../shell.js'
import { joinPath } from '../utils.js'
import { REPLACE_TEMPORARY_PREFIX } from '../session/replaceFile.js'
import { collatedOrder, collatedOrderNow } from './listingCollation.js'

// NUL-separated fields, so that no byte a name may hold (a blank, a line feed)
// can split it. The current folder first, from $PWD: a command substitution
// would strip a trailing line feed of its name and so point at a sibling.
// Owners and groups are listed by number: finding each entry's name costs the
// server most of a large folder's time; the page asks once per distinct id.
// When cd fails the shell's own message may not say why (dash prints only
// "can't cd to"), so the listing names the reason itself: the page offers
// sudo mode on "Permission denied".
export function listingCommand(dir) {
  const reason = sh`if [ ! -e ${dir} ]; then r='No such file or directory'; elif [ -d ${dir} ]; then r='Permission denied'; else r='Not a directory'; fi`
  return sh`cd -- ${dir} 2>/dev/null || { ${reason}; printf 'cd: %s: %s\\n' ${dir} "$r" >&2; exit 1; } && printf '%s\\0' "$PWD" && find . -mindepth 1 -maxdepth 1 -printf '%f\\0%y\\0%s\\0%m\\0%U\\0%G\\0%T@\\0%l\\0%Y\\0'`
}

const FIELDS_PER_ENTRY = 9

// The page link carries text: a name that is not UTF-8 arrives with U+FFFD in
// place of its bytes, and a command given that name would act on another
// path or on none. Such an entry is shown but refused by every operation.
// A name may hold a real U+FFFD too: `exact` holds the paths the server was
// found to have under that very text, and below them the character is taken
// as written.
export const UNREADABLE = '\uFFFD'
const NONE = new Set()
export function hasUnreadableName(path, exact = NONE) {
  const text = String(path)
  for (let at = text.indexOf(UNREADABLE); at !== -1; at = text.indexOf(UNREADABLE, at)) {
    const end = text.indexOf('/', at)
    const prefix = end === -1 ? text : text.slice(0, end)
    if (!exact.has(prefix)) return true
    if (end === -1) break
    at = end
  }
  return false
}

export const unreadableNameText = (name) =>
  `"${name}" has a name that is not UTF-8 text, which this file manager cannot pass to the server exactly. Rename it in a terminal first.`

// A file being written is not shown until it is whole: the core writes it as
// ".NAME.XXXXXXXX.part" beside its place, a script as ".tolvanrik-replace-PID-
// XXXXXXXX", and both rename it when done.
const TRANSFER_TEMPORARY = /^\..+\.[0-9a-f]{8}\.part$/s
export const isTemporaryName = (name) =>
  TRANSFER_TEMPORARY.test(name) ||
  (name.startsWith(REPLACE_TEMPORARY_PREFIX) && /^\d+-/.test(name.slice(REPLACE_TEMPORARY_PREFIX.length)))

// The entries of a listing's output one by one, read with indexOf: a large
// folder's output is several megabytes, and splitting it whole would hold the
// page for one long stretch. `cursor.at` is past the last whole entry read.
function* listingEntries(text, prefix, cursor) {
  const fields = new Array(FIELDS_PER_ENTRY)
  let at = cursor.at
  for (;;) {
    for (let i = 0; i < FIELDS_PER_ENTRY; i++) {
      const end = text.indexOf('\0', at)
      if (end === -1) return
      fields[i] = text.slice(at, end)
      at = end + 1
    }
    cursor.at = at
    const [name, type, size, mode, uid, gid, mtime, target, targetType] = fields
    if (isTemporaryName(name)) continue
    yield {
      name,
      path: prefix + name,
      type,
      size: Number(size),
      mode,
      uid,
      gid,
      owner: uid,
      group: gid,
      mtime: Math.floor(Number(mtime)),
      target,
      targetType,
      isDir: type === 'd' || (type === 'l' && targetType === 'd'),
    }
  }
}

const folderPrefix = (cwd) => (cwd.endsWith('/') ? cwd : `${cwd}/`)

function listingStart(output) {
  const text = String(output)
  const end = text.indexOf('\0')
  const cwd = (end === -1 ? text : text.slice(0, end)) || '/'
  return { text, cwd, cursor: { at: end === -1 ? text.length : end + 1 } }
}

export function parseListing(output) {
  const { text, cwd, cursor } = listingStart(output)
  return { cwd, entries: [...listingEntries(text, folderPrefix(cwd), cursor)] }
}

// A listing read while it arrives, in slices of a few milliseconds: `push`
// each piece of the output as it comes (an entry or a field may be cut
// between two), then `end` answers the listing. A piece's promise settles
// once its entries are read; pieces are read in the order pushed.
export function listingReader() {
  const pace = pacer(true)
  const entries = []
  let rest = ''
  let cwd = null
  let prefix = ''
  let reading = Promise.resolve()
  async function read(piece) {
    rest += piece
    if (cwd === null) {
      const end = rest.indexOf('\0')
      if (end === -1) return
      cwd = rest.slice(0, end) || '/'
      prefix = folderPrefix(cwd)
      rest = rest.slice(end + 1)
    }
    const cursor = { at: 0 }
    for (const entry of listingEntries(rest, prefix, cursor)) {
      entries.push(entry)
      if (entries.length % 1024 === 0) {
        await pace()
      }
    }
    rest = rest.slice(cursor.at)
  }
  const push = (piece) => (reading = reading.then(() => read(String(piece))))
  // A cut entry at the end is left out, as parseListing leaves it.
  async function end() {
    await reading
    return { cwd: cwd ?? (rest || '/'), entries }
  }
  // The entries read so far.
  return { push, end, entries: () => entries }
}

// The names of the numeric owners and groups of a listing: `getent` with the
// ids a listing holds, users, a NUL, then groups. An id without a name stays
// a number, as ls shows it.
export function ownerNamesCommand(uids, gids) {
  const ids = (list) => list.map((id) => unquoted.int(id, { min: 0 }))
  const users = uids.length ? sh`getent passwd ${ids(uids)} 2>/dev/null; ` : sh``
  const groups = gids.length ? sh`getent group ${ids(gids)} 2>/dev/null; ` : sh``
  return sh`${users}printf '\\0'; ${groups}:`
}

export function parseOwnerNames(output) {
  const [users = '', groups = ''] = String(output).split('\0')
  const table = (text) => {
    const names = new Map()
    for (const line of text.split('\n')) {
      const [name, , id] = line.split(':')
      if (name && id !== undefined && !names.has(id)) names.set(id, name)
    }
    return names
  }
  return { users: table(users), groups: table(groups) }
}

// Fills in the owner and group names of the entries from `known` (id → name
// maps, kept by the caller across listings); answers the ids not known yet.
export function unknownOwners(entries, known) {
  const uids = new Set()
  const gids = new Set()
  for (const entry of entries) {
    if (!known.users.has(entry.uid)) uids.add(entry.uid)
    if (!known.groups.has(entry.gid)) gids.add(entry.gid)
  }
  const numeric = (id) => /^\d+$/.test(id)
  return { uids: [...uids].filter(numeric), gids: [...gids].filter(numeric) }
}

export function nameOwners(entries, known) {
  for (const entry of entries) {
    entry.owner = known.users.get(entry.uid) ?? entry.uid
    entry.group = known.groups.get(entry.gid) ?? entry.gid
  }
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

// Collation is the dear part of sorting a large folder: each name's place in
// both orders is found once per listing (prepareListing), and the sorts
// compare places. Names the collator holds equal share a place. Columns of
// few distinct values (mode, owner) compare the places of those values.
const BY_KEY = {
  size: (a, b) => a.size - b.size,
  mtime: (a, b) => a.mtime - b.mtime,
  mode: (a, b) => a.modePlace - b.modePlace,
  owner: (a, b) => a.ownerPlace - b.ownerPlace,
}

// A large folder is prepared in slices of a few milliseconds, each its own
// task, so that the page keeps drawing frames while it sorts.
const SLICE_MS = 8
const RUN_LENGTH = 256

const nextTask =
  typeof MessageChannel === 'function'
    ? () =>
        new Promise((resolve) => {
          const channel = new MessageChannel()
          channel.port1.onmessage = () => {
            channel.port1.close()
            resolve()
          }
          channel.port2.postMessage(null)
        })
    : () => new Promise((resolve) => setTimeout(resolve, 0))

// The next task after the next frame, so that the work of a task comes after
// what the page has to draw.
const afterFrame = () =>
  typeof requestAnimationFrame === 'function'
    ? new Promise((resolve) => requestAnimationFrame(() => nextTask().then(resolve)))
    : nextTask()

function pacer(slices) {
  let start = performance.now()
  return async () => {
    if (!slices || performance.now() - start < SLICE_MS) return
    await nextTask()
    start = performance.now()
  }
}

// A merge sort whose work is split by `pace`: sorted runs, then merges.
async function sortPaced(items, compare, pace) {
  let from = []
  for (let at = 0; at < items.length; at += RUN_LENGTH) {
    const run = items.slice(at, at + RUN_LENGTH).sort(compare)
    for (const item of run) from.push(item)
    await pace()
  }
  let into = new Array(from.length)
  for (let width = RUN_LENGTH; width < from.length; width *= 2) {
    for (let left = 0; left < from.length; left += 2 * width) {
      const middle = Math.min(left + width, from.length)
      const right = Math.min(left + 2 * width, from.length)
      let i = left
      let j = middle
      let k = left
      while (i < middle && j < right) {
        into[k++] = compare(from[j], from[i]) < 0 ? from[j++] : from[i++]
        // The last merges take the whole folder: a few milliseconds at a time.
        if ((k & 1023) === 0) await pace()
      }
      while (i < middle) into[k++] = from[i++]
      while (j < right) into[k++] = from[j++]
      await pace()
    }
    ;[from, into] = [into, from]
  }
  return from
}

const nameOf = (entry) => entry.name

const placeBy = (entries, collator, field, pace) =>
  collatedOrder(entries, collator, nameOf, field, { sort: (items, compare) => sortPaced(items, compare, pace), pace })

// Each entry's place among the distinct values of its fields `first` and
// `second` (when given) together, in the plain order of "first:second". The
// values are looked up by field, never joined per entry: that, for each of
// many thousands of entries, would cost more than all the rest.
function* placeValues(entries, field, first, second) {
  const join = (a, b) => (second ? `${a}:${b}` : a)
  const distinct = new Map()
  for (let i = 0; i < entries.length; i++) {
    const entry = entries[i]
    let seconds = distinct.get(entry[first])
    if (!seconds) distinct.set(entry[first], (seconds = new Map()))
    const b = second ? entry[second] : ''
    if (!seconds.has(b)) seconds.set(b, null)
    if (i % 4096 === 4095) yield
  }
  const pairs = []
  for (const [a, seconds] of distinct) for (const b of seconds.keys()) pairs.push([join(a, b), a, b])
  pairs.sort((x, y) => plain.compare(x[0], y[0]))
  pairs.forEach(([, a, b], i) => distinct.get(a).set(b, i))
  for (let i = 0; i < entries.length; i++) {
    const entry = entries[i]
    entry[field] = distinct.get(entry[first]).get(second ? entry[second] : '')
    if (i % 4096 === 4095) yield
  }
}

const placeNow = (steps) => {
  for (const _ of steps);
}
async function placePaced(steps, pace) {
  for (const _ of steps) await pace()
}

// What a listing's sorts and filter read from its entries, a step at a time:
// each is found when first needed, at once, unless it was found before in
// slices. The first view needs only the names' natural places; the rest is
// found after its rows are on screen (warmListing).
const STEPS = {
  natural: {
    now: (entries) => collatedOrderNow(entries, natural, nameOf, 'naturalPlace'),
    paced: (entries, pace) => placeBy(entries, natural, 'naturalPlace', pace),
  },
  plain: {
    now: (entries) => collatedOrderNow(entries, plain, nameOf, 'plainPlace'),
    paced: (entries, pace) => placeBy(entries, plain, 'plainPlace', pace),
  },
  // The names in lower case, for the filter.
  lower: {
    now: (entries) => placeNow(lowerNames(entries)),
    paced: (entries, pace) => placePaced(lowerNames(entries), pace),
  },
  mode: {
    now: (entries) => placeNow(placeValues(entries, 'modePlace', 'mode')),
    paced: (entries, pace) => placePaced(placeValues(entries, 'modePlace', 'mode'), pace),
  },
  owner: {
    now: (entries) => placeNow(placeValues(entries, 'ownerPlace', 'owner', 'group')),
    paced: (entries, pace) => placePaced(placeValues(entries, 'ownerPlace', 'owner', 'group'), pace),
  },
}

function* lowerNames(entries) {
  for (let i = 0; i < entries.length; i++) {
    entries[i].lowerName = entries[i].name.toLowerCase()
    if (i % 4096 === 4095) yield
  }
}

// The steps done for each listing.
const done = new WeakMap()
const doneFor = (entries) => {
  if (!done.has(entries)) done.set(entries, new Set())
  return done.get(entries)
}

function ready(entries, ...steps) {
  const finished = doneFor(entries)
  for (const step of steps) {
    if (finished.has(step)) continue
    STEPS[step].now(entries)
    finished.add(step)
  }
}

async function readyPaced(entries, steps, pace) {
  const finished = doneFor(entries)
  for (const step of steps) {
    if (finished.has(step)) continue
    await STEPS[step].paced(entries, pace)
    finished.add(step)
  }
}

// Gives each entry its natural place, what the first view's order needs.
// With `slices`, in tasks of a few milliseconds each.
export async function prepareListing(entries, { slices = true } = {}) {
  await readyPaced(entries, ['natural'], pacer(slices))
  return entries
}

// Owner names arrive after the listing: their places are found again then.
export function placeOwners(entries) {
  doneFor(entries).delete('owner')
  const index = indexes.get(entries)
  if (index) {
    index.orders.clear()
    index.last = null
  }
}

// Each listing's index, kept while the listing is: its orders by each sort
// asked for, as entry numbers, and its names in lower case end to end, so
// that a keystroke in the filter searches one string and picks from a sorted
// list. Owner names arriving late clear the orders (placeOwners).
const indexes = new WeakMap()

function listingIndex(entries) {
  let index = indexes.get(entries)
  if (!index) {
    index = { orders: new Map(), places: new Map(), byTie: null, names: null, hidden: null, last: null }
    indexes.set(entries, index)
  }
  return index
}

// Finds what the other sorts and the filter need, ahead of the first that
// needs it, in slices, once the listing's rows are on screen.
export async function warmListing(entries) {
  const index = listingIndex(entries)
  const pace = pacer(true)
  // The sorts by size and time first, the filter next, modes and owners last.
  for (const part of [
    () => readyPaced(entries, ['plain'], pace),
    () => tieBreak(entries, index),
    () => keyPlaces(entries, 'size'),
    () => keyPlaces(entries, 'mtime'),
    () => readyPaced(entries, ['lower'], pace),
    () => indexNames(entries, index),
    () => readyPaced(entries, ['mode', 'owner'], pace),
  ]) {
    await afterFrame()
    if (indexes.get(entries) !== index) return
    await part()
  }
}

// The order of a listing's first view (`sort` as visibleEntries takes it),
// ahead of the frame that shows it, each part in a task of its own.
export async function orderListing(entries, sort = {}) {
  const key = sort.key ?? 'name'
  const dir = sort.dir ?? 1
  const index = listingIndex(entries)
  const pace = pacer(true)
  if (key === 'name') {
    await readyPaced(entries, ['natural'], pace)
    await nextTask()
    if (!index.orders.has(`name ${dir}`)) index.orders.set(`name ${dir}`, nameOrder(entries, dir))
    return
  }
  await readyPaced(entries, ['natural', 'plain', ...(key === 'mode' || key === 'owner' ? [key] : [])], pace)
  await nextTask()
  tieBreak(entries, index)
  await nextTask()
  sortedOrder(entries, key, dir)
}

// The order by name without the plain places the other sorts break ties
// by: names the natural order holds equal are few, and put in the plain order
// among themselves. The same order as sortedOrder's.
function nameOrder(entries, dir) {
  const count = entries.length
  const numbers = new Uint32Array(count)
  for (let i = 0; i < count; i++) numbers[i] = i
  const keyOf = (i) =>
    (entries[i].isDir ? 0 : count) + (dir < 0 ? count - 1 - entries[i].naturalPlace : entries[i].naturalPlace)
  const order = countingOrder(numbers, 2 * count, keyOf)
  for (let start = 0; start < count;) {
    let end = start + 1
    while (end < count && keyOf(order[end]) === keyOf(order[start])) end++
    if (end - start > 1) {
      const tied = Array.from(order.subarray(start, end))
      tied.sort((a, b) => plain.compare(entries[a].name, entries[b].name) || a - b)
      order.set(tied, start)
    }
    start = end
  }
  return order
}

// A sort is a stable counting sort of the entry numbers, places being whole
// numbers below the count: folders first, then the place by the sort's key,
// then the place in the final tie-break. A few passes over typed arrays: no
// comparison of two entries at all.
function countingOrder(from, range, key) {
  const starts = new Uint32Array(range + 1)
  for (let at = 0; at < from.length; at++) starts[key(from[at]) + 1]++
  for (let k = 1; k <= range; k++) starts[k] += starts[k - 1]
  const order = new Uint32Array(from.length)
  for (let at = 0; at < from.length; at++) {
    const i = from[at]
    order[starts[key(i)]++] = i
  }
  return order
}

// The final tie-break: the plain order of the names, then the listing's own.
function tieBreak(entries, index) {
  if (index.byTie) return
  ready(entries, 'plain')
  const count = entries.length
  const numbers = new Uint32Array(count)
  for (let i = 0; i < count; i++) numbers[i] = i
  index.byTie = countingOrder(numbers, count, (i) => entries[i].plainPlace)
}

const PLACE_FIELDS = { name: 'naturalPlace', mode: 'modePlace', owner: 'ownerPlace' }

// Each entry's place by `key`, below the number of entries; equal values
// share one. Those of sizes and times are kept with the listing.
function keyPlaces(entries, key) {
  const count = entries.length
  const field = PLACE_FIELDS[key]
  if (field) {
    ready(entries, key === 'name' ? 'natural' : key)
    const places = new Float64Array(count)
    for (let i = 0; i < count; i++) places[i] = entries[i][field]
    return places
  }
  if (!BY_KEY[key]) throw new Error(`No sort by ${key}`)
  const index = listingIndex(entries)
  if (index.places.has(key)) return index.places.get(key)
  const places = new Float64Array(count)
  for (let i = 0; i < count; i++) places[i] = entries[i][key]
  const sorted = places.slice().sort()
  for (let i = 0; i < count; i++) {
    const value = places[i]
    let low = 0
    let high = count
    while (low < high) {
      const middle = (low + high) >>> 1
      if (sorted[middle] < value) low = middle + 1
      else high = middle
    }
    places[i] = low
  }
  index.places.set(key, places)
  return places
}

function sortedOrder(entries, key, dir) {
  const index = listingIndex(entries)
  const name = `${key} ${dir}`
  let order = index.orders.get(name)
  if (order) return order
  const count = entries.length
  tieBreak(entries, index)
  const places = keyPlaces(entries, key)
  order = countingOrder(
    index.byTie,
    2 * count,
    (i) => (entries[i].isDir ? 0 : count) + (dir < 0 ? count - 1 - places[i] : places[i]),
  )
  index.orders.set(name, order)
  return order
}

// Which entries hold `needle` in their name in lower case, by entry number.
// The names are one string, each followed by a NUL, which no name holds.
function indexNames(entries, index) {
  if (index.names !== null) return
  ready(entries, 'lower')
  const count = entries.length
  index.names = entries.map((entry) => entry.lowerName).join('\0') + '\0'
  index.starts = new Uint32Array(count + 1)
  for (let i = 0, at = 0; i < count; i++) {
    index.starts[i] = at
    at += entries[i].lowerName.length + 1
  }
  index.starts[count] = index.names.length
}

function passingFilter(entries, index, needle) {
  const count = entries.length
  indexNames(entries, index)
  const { names, starts } = index
  const passing = new Uint8Array(count)
  if (needle.includes('\0')) return passing
  let from = 0
  for (let at = names.indexOf(needle); at !== -1;) {
    let high = count
    while (from + 1 < high) {
      const middle = (from + high) >>> 1
      if (starts[middle] <= at) from = middle
      else high = middle
    }
    passing[from] = 1
    from++
    at = from < count ? names.indexOf(needle, starts[from]) : -1
  }
  return passing
}

function hiddenEntries(entries, index) {
  if (!index.hidden) index.hidden = Uint8Array.from(entries, (entry) => (entry.name.startsWith('.') ? 1 : 0))
  return index.hidden
}

// The entries shown: hidden names only when asked, the filter as a part of the
// name in any case, folders first, then the sort.
// A filter that extends the one before (a key typed) only narrows the rows
// shown before; when none of them goes, they are those rows themselves.
export function visibleEntries(entries, { showHidden = true, filter = '', sort = { key: 'name', dir: 1 } } = {}) {
  const needle = filter.toLowerCase()
  const key = sort.key ?? 'name'
  const dir = sort.dir ?? 1
  const index = listingIndex(entries)
  const last = index.last
  const narrowing =
    needle &&
    last?.needle &&
    needle.includes(last.needle) &&
    last.key === key &&
    last.dir === dir &&
    last.showHidden === showHidden
  let shown
  if (narrowing && last.shown.length <= entries.length / 8) {
    ready(entries, 'lower')
    shown = last.shown.filter((entry) => entry.lowerName.includes(needle))
  } else {
    const order = sortedOrder(entries, key, dir)
    const passing = needle ? passingFilter(entries, index, needle) : null
    const hidden = showHidden ? null : hiddenEntries(entries, index)
    shown = []
    for (let at = 0; at < order.length; at++) {
      const i = order[at]
      if ((passing === null || passing[i]) && (hidden === null || !hidden[i])) shown.push(entries[i])
    }
  }
  if (narrowing && shown.length === last.shown.length) shown = last.shown
  index.last = { needle, key, dir, showHidden, shown }
  return shown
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

// The arrow keys: `step` rows on from the cursor (the row last moved to or
// clicked), -Infinity and Infinity for Home and End; with `extend` (Shift)
// the selection runs from the anchor to the new row. Without a cursor, down
// starts at the first row and up at the last.
export function steppedSelection({ visible, anchor, cursor, step, extend = false }) {
  if (!visible.length) return null
  const at = visible.findIndex((entry) => entry.path === cursor)
  const from = at === -1 ? (step > 0 ? -1 : visible.length) : at
  const index = Math.min(visible.length - 1, Math.max(0, Number.isFinite(step) ? from + step : step > 0 ? Infinity : 0))
  const path = visible[index].path
  const start = visible.findIndex((entry) => entry.path === anchor)
  if (extend && start !== -1) {
    const selection = new Set()
    for (let i = Math.min(start, index); i <= Math.max(start, index); i++) selection.add(visible[i].path)
    return { selection, anchor, cursor: path, index }
  }
  return { selection: new Set([path]), anchor: path, cursor: path, index }
}

// Type-ahead: the first row from the cursor whose name begins with what was
// typed (case aside). One letter typed again and again steps through the
// names that begin with it, as a first letter alone moves on from the cursor.
export function typeAheadIndex(visible, cursor, typed) {
  if (!visible.length || !typed) return -1
  const same = [...typed].every((char) => char === typed[0])
  const prefix = (same ? typed[0] : typed).toLowerCase()
  const at = Math.max(
    0,
    visible.findIndex((entry) => entry.path === cursor),
  )
  const from = same ? at + 1 : at
  for (let i = 0; i < visible.length; i++) {
    const index = (from + i) % visible.length
    if (visible[index].name.toLowerCase().startsWith(prefix)) return index
  }
  return -1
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
  return [listingCommand("/srv/it's here"), listingCommand('-odd'), ownerNamesCommand(['0', '1000'], ['0'])]
}
