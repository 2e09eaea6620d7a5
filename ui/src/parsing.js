// Small readers for what servers print. Every page parser is made of these, so
// that line endings, blank lines and odd spacing are handled in one place.

// The lines of a text, without their line ends ("\n" or "\r\n"); a final line
// feed does not make an empty last line.
export function lines(text) {
  if (!text) return []
  const list = String(text).split('\n')
  if (list[list.length - 1] === '') list.pop()
  return list.map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line))
}

// The lines that hold more than white space, trimmed.
export function nonEmptyLines(text) {
  return lines(text)
    .map((line) => line.trim())
    .filter(Boolean)
}

// A line split at runs of white space. With `count`, at most that many fields:
// the last one keeps the rest of the line as it stands (a command line, a
// description), so `fields('1 2 a b', 3)` is ['1', '2', 'a b'].
export function fields(line, count = Infinity) {
  const text = String(line).trim()
  if (!text) return []
  if (count === Infinity) return text.split(/\s+/)
  const out = []
  let rest = text
  while (out.length < count - 1) {
    const match = /^(\S+)\s+/.exec(rest)
    if (!match) break
    out.push(match[1])
    rest = rest.slice(match[0].length)
  }
  out.push(rest)
  return out
}

// "key=value" (or another separator) lines as a Map; lines without the
// separator are skipped, keys and values are trimmed, a later key wins.
// `unquote` strips one pair of matching quotes around a value, as in os-release.
export function keyValues(text, { separator = '=', unquote = false } = {}) {
  const map = new Map()
  for (const line of lines(text)) {
    const at = line.indexOf(separator)
    if (at <= 0) continue
    const key = line.slice(0, at).trim()
    let value = line.slice(at + separator.length).trim()
    if (unquote && value.length >= 2 && /^(["']).*\1$/.test(value)) value = value.slice(1, -1)
    if (key) map.set(key, value)
  }
  return map
}

// Blocks of key-value lines separated by blank lines (systemctl show of many
// units, a record per block), each a Map.
export function keyValueBlocks(text, options) {
  const blocks = []
  let current = []
  for (const line of lines(text)) {
    if (line.trim() === '') {
      if (current.length) blocks.push(keyValues(current.join('\n'), options))
      current = []
    } else current.push(line)
  }
  if (current.length) blocks.push(keyValues(current.join('\n'), options))
  return blocks
}

// Output made of sections, each opened by a marker line such as "==NAME".
// `marker` matches a whole line and captures the name. Lines before the first
// marker are dropped; a name seen again starts its section afresh. `trim`
// trims each line; `keepBlank` keeps lines that are empty (after trimming).
// Answers a Map from name to its lines; `section(map, name)` reads a missing
// one as empty.
export function sections(text, { marker = /^==(\w+)$/, trim = true, keepBlank = false } = {}) {
  const map = new Map()
  let current = null
  for (const raw of lines(text)) {
    const found = marker.exec(raw.trim())
    if (found) {
      current = []
      map.set(found[1].trim(), current)
      continue
    }
    if (!current) continue
    const line = trim ? raw.trim() : raw
    if (!keepBlank && line.trim() === '') continue
    current.push(line)
  }
  return map
}

export const section = (map, name) => map.get(name) ?? []

// A table printed in fixed columns under a header line (docker, df, who):
// each column starts where its header word starts, and the last column runs
// to the end of the line. `header` names the columns as printed; answers one
// object per row keyed by those names, values trimmed.
export function fixedColumns(text, header = null) {
  const all = lines(text).filter((line) => line.trim() !== '')
  if (!all.length) return []
  const head = all[0]
  const names = header ?? fields(head)
  const starts = []
  let from = 0
  for (const name of names) {
    const at = head.indexOf(name, from)
    if (at < 0) throw new Error(`column "${name}" is not in the header`)
    starts.push(at)
    from = at + name.length
  }
  return all.slice(1).map((line) => {
    const row = {}
    names.forEach((name, i) => {
      const end = i + 1 < starts.length ? starts[i + 1] : line.length
      row[name] = line.slice(starts[i], end).trim()
    })
    return row
  })
}

// One JSON value a line (docker --format '{{json .}}', journalctl -o json).
// Lines that are not JSON are skipped: tools mix warnings into the stream.
export function jsonLines(text) {
  const out = []
  for (const line of lines(text)) {
    const trimmed = line.trim()
    if (!trimmed) continue
    try {
      out.push(JSON.parse(trimmed))
    } catch {
      // a warning or a cut-off last line
    }
  }
  return out
}

// A number from a listing, or `fallback` when the text is not one.
export function number(text, fallback = 0) {
  if (typeof text === 'number') return Number.isFinite(text) ? text : fallback
  const trimmed = String(text ?? '').trim()
  if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(trimmed)) return fallback
  return Number(trimmed)
}

// A line split into words as a shell splits them: at white space outside
// quotes, the quotes removed, a character after a backslash taken as it is
// (not inside single quotes). `quotes` names the quote characters the
// printing tool uses (iptables -S writes only double quotes, ufw only
// single ones); `backslash: false` reads a backslash as a plain character.
// An empty quoted word ('') is a word.
export function shellWords(line, { quotes = `"'`, backslash = true } = {}) {
  const words = []
  let word = null
  let open = null
  const chars = [...String(line)]
  for (let i = 0; i < chars.length; i++) {
    const char = chars[i]
    if (backslash && char === '\\' && open !== "'" && i + 1 < chars.length) word = (word ?? '') + chars[++i]
    else if (open) {
      if (char === open) open = null
      else word += char
    } else if (quotes.includes(char)) {
      open = char
      word ??= ''
    } else if (/\s/.test(char)) {
      if (word !== null) words.push(word)
      word = null
    } else word = (word ?? '') + char
  }
  if (word !== null) words.push(word)
  return words
}
