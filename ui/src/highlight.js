// Colours plain command output: a streaming colouriser for terminals, a
// segmenter for log views and an escape stripper for copying. All three share
// one tokenizer built on one regular expression.

const errWords =
  "errors?|fail(?:ed|ure|ures|s|ing)?|fatal|denied|refused|panic(?:ked)?|critical|crit|emerg|exception|traceback|segfault|killed|unreachable|timed out|invalid|unable|cannot|can't|dead|unhealthy|not found|no such file or directory"
const warnWords = 'warn(?:ing|ings)?|deprecated|retrying|degraded'
const okWords =
  'ok|okay|success(?:ful|fully)?|succeeded|passed|active|running|enabled|online|healthy|listen|established|accepted|completed?|ready|done|started'
const infoWords = 'info|notice|debug|trace|note|hint'
const octet = '(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)'
const hex16 = '[0-9a-f]{1,4}'
const pathChar = '[\\w.@%+=,~-]'

const tokenParts = [
  String.raw`(?<url>\b(?:https?|ftp|wss?):\/\/[^\s"'<>()\[\]{}\x00-\x1f]*[^\s"'<>()\[\]{}\x00-\x1f.,;:!?])`,
  String.raw`(?<prompt>\b(?<pu>[a-z_][\w.-]{0,31})@(?<ph>[a-z0-9][\w.-]*[a-z0-9])(?<pp>:[~\/][^\s#$%>\x00-\x1f]*)?)`,
  String.raw`(?<time>\b\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?\b|\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec) {1,2}\d{1,2} \d{2}:\d{2}(?::\d{2})?\b|\b\d{1,2}:\d{2}:\d{2}(?:[.,]\d+)?\b)`,
  String.raw`(?<uuid>\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)`,
  String.raw`(?<ip>\b${octet}(?:\.${octet}){3}(?:\/\d{1,2})?(?::\d{1,5})?\b|\b[0-9a-f]{2}(?::[0-9a-f]{2}){5}\b|(?<![\w:.])(?:(?:${hex16}:){7}${hex16}|(?=[0-9a-f:]{3})(?:${hex16}(?::${hex16})*)?::(?:${hex16}(?::${hex16})*)?)(?:\/\d{1,3})?(?![\w:]))`,
  String.raw`(?<path>(?<![\w\/.~:@-])(?:~|\.{1,2})?\/${pathChar}+(?:\/${pathChar}*)*)`,
  String.raw`(?<str>"[^"\x00-\x1f]{0,200}")`,
  String.raw`(?<err>\b(?:${errWords})\b|(?<!\w)E:(?= ))`,
  String.raw`(?<warn>\b(?:${warnWords})\b|(?<!\w)W:(?= ))`,
  String.raw`(?<ok>\b(?:${okWords})\b)`,
  String.raw`(?<info>\b(?:${infoWords})\b)`,
  String.raw`(?<hash>\b(?=[0-9a-f]*[a-f])(?=[0-9a-f]*\d)[0-9a-f]{7,64}\b)`,
  String.raw`(?<num>(?<![\w.-])-?\d+(?:\.\d+)?(?:[kmgtpe]i?b?|%|ms|us|ns|[smhdb])?(?![\w.]))`,
]

export const tokenPattern = new RegExp(tokenParts.join('|'), 'gi')

export const kindOrder = ['url', 'time', 'ip', 'path', 'str', 'err', 'warn', 'ok', 'info', 'hash', 'num']

export const highlightColors = {
  err: 91,
  warn: 93,
  ok: 92,
  info: 94,
  num: 33,
  str: 32,
  root: 91,
  path: 36,
  url: 34,
  ip: 35,
  time: 90,
  hash: 90,
  user: 92,
}

export const ansiPattern =
  /\x1b\[([0-9;:]*)m|\x1b\[[0-9;:?<>=]*[A-Za-z@`]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[()*+][A-Za-z0-9]|\x1b[^[\]]/g

export const plainTextLimit = 400000

// Longest escape sequence the colouriser holds back between chunks.
const CARRY_LIMIT = 65536
const ESC = '\x1b'
// Cancel and substitute end any sequence under way, as in the emulator: what
// follows them is drawn there, so it is not held back here either.
const CAN = 0x18
const SUB = 0x1a

export function tokenizeOutput(text) {
  const tokens = []
  const pattern = tokenPattern
  pattern.lastIndex = 0
  let last = 0
  let match
  while ((match = pattern.exec(text)) !== null) {
    if (match[0] === '') {
      pattern.lastIndex++
      continue
    }
    if (match.index > last) tokens.push({ t: text.slice(last, match.index), k: null })
    const groups = match.groups
    if (groups.prompt !== undefined) {
      tokens.push({ t: `${groups.pu}@${groups.ph}`, k: groups.pu === 'root' ? 'root' : 'user' })
      if (groups.pp !== undefined) {
        tokens.push({ t: ':', k: null })
        tokens.push({ t: groups.pp.slice(1), k: 'path' })
      }
    } else if (groups.uuid !== undefined) {
      tokens.push({ t: match[0], k: 'hash' })
    } else {
      const kind = kindOrder.find((name) => groups[name] !== undefined)
      const mixedCaseHash = kind === 'hash' && match[0] !== match[0].toLowerCase()
      tokens.push({ t: match[0], k: mixedCaseHash ? null : kind })
    }
    last = pattern.lastIndex
  }
  if (last < text.length) tokens.push({ t: text.slice(last), k: null })
  return tokens
}

// A carriage return not followed by a line feed erases its line up to it, as a
// progress line is overwritten on a terminal. Same result as removing every
// match of /[^\n]*\r(?!\n)/g, but in one pass: that pattern retries from every
// position of a line without such a return, which is quadratic in its length.
export function eraseOverwritten(text) {
  if (!text.includes('\r')) return text
  const lines = text.split('\n')
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]
    const beforeLineFeed = i < lines.length - 1
    const lastCandidate = beforeLineFeed && line.endsWith('\r') ? line.length - 2 : line.length - 1
    const cr = lastCandidate >= 0 ? line.lastIndexOf('\r', lastCandidate) : -1
    if (cr !== -1) lines[i] = line.slice(cr + 1)
  }
  return lines.join('\n')
}

export function stripAnsi(text) {
  return eraseOverwritten(text.replace(ansiPattern, ''))
}

export function escapeSequenceEnd(t, i) {
  if (i >= t.length - 1) return -1
  const kind = t[i + 1]
  if (kind === '[') {
    for (let j = i + 2; j <= i + 513; j++) {
      if (j >= t.length) return -1
      const code = t.charCodeAt(j)
      if ((code >= 64 && code <= 126) || code === CAN || code === SUB) return j + 1
    }
    return i + 513
  }
  if (kind === ']' || kind === 'P' || kind === 'X' || kind === '^' || kind === '_') {
    for (let j = i + 2; j < t.length; j++) {
      const ch = t[j]
      if (ch === '\x07' || ch === '\x18' || ch === '\x1a') return j + 1
      if (ch === ESC) {
        if (j + 1 >= t.length) return -1
        return t[j + 1] === '\\' ? j + 2 : j
      }
    }
    return -1
  }
  let j = i + 1
  while (j < t.length && t.charCodeAt(j) >= 32 && t.charCodeAt(j) <= 47) j++
  return j < t.length ? j + 1 : -1
}

const isColourCode = (code) => (code >= 30 && code <= 37) || (code >= 90 && code <= 97)

// Sub-parameters of an extended colour: "5;n" or "2;r;g;b".
function extendedColourLength(list, i) {
  if (list[i + 1] === '5') return 2
  if (list[i + 1] === '2') return 4
  return 0
}

export class TerminalHighlighter {
  constructor() {
    this.enabled = true
    this.dec = new TextDecoder('utf-8')
    this.carry = ''
    this.fg = false
    this.inverse = false
    this.alt = false
    // Application cursor keys or keypad: how a full-screen program that draws
    // on the normal screen (top) says it has taken the terminal.
    this.appKeys = false
  }

  write(bytes) {
    const t = this.carry + this.dec.decode(bytes, { stream: true })
    this.carry = ''
    let out = ''
    let pos = 0
    for (;;) {
      const esc = t.indexOf(ESC, pos)
      if (esc === -1) break
      out += this.text(t.slice(pos, esc))
      const end = escapeSequenceEnd(t, esc)
      if (end === -1) {
        if (t.length - esc < CARRY_LIMIT) this.carry = t.slice(esc)
        else out += t.slice(esc)
        return out
      }
      const sequence = t.slice(esc, end)
      this.track(sequence)
      out += sequence
      pos = end
    }
    return out + this.text(t.slice(pos))
  }

  // Output that colours itself, inverse video and full-screen programs are left alone.
  text(s) {
    if (!s || !this.enabled || this.alt || this.appKeys || this.fg || this.inverse || s.length < 3) return s
    let out = ''
    for (const token of tokenizeOutput(s)) {
      out += token.k ? `${ESC}[${highlightColors[token.k]}m${token.t}${ESC}[39m` : token.t
    }
    return out
  }

  track(sequence) {
    if (sequence === `${ESC}c`) {
      this.fg = this.inverse = this.alt = this.appKeys = false
      return
    }
    if (sequence === `${ESC}=` || sequence === `${ESC}>`) {
      this.appKeys = sequence === `${ESC}=`
      return
    }
    if (sequence[1] !== '[') return
    const final = sequence[sequence.length - 1]
    const params = sequence.slice(2, -1)
    if (final === 'm' && !/^[?<>=]/.test(params)) {
      this.sgr(params)
    } else if ((final === 'h' || final === 'l') && params.startsWith('?')) {
      const modes = params.slice(1).split(';')
      if (modes.some((m) => m === '1049' || m === '1047' || m === '47')) this.alt = final === 'h'
      if (modes.includes('1')) this.appKeys = final === 'h'
    }
  }

  sgr(params) {
    const list = params === '' ? ['0'] : params.split(';')
    for (let i = 0; i < list.length; i++) {
      const value = list[i]
      if (value.includes(':')) {
        if (value.split(':')[0] === '38') this.fg = true
        continue
      }
      const code = value === '' ? 0 : Number(value)
      if (code === 0) {
        this.fg = false
        this.inverse = false
      } else if (isColourCode(code) || code === 38) this.fg = true
      else if (code === 39) this.fg = false
      else if (code === 7) this.inverse = true
      else if (code === 27) this.inverse = false
      if (code === 38 || code === 48) i += extendedColourLength(list, i)
    }
  }
}

export function logSegments(text) {
  const t = eraseOverwritten(text)
  if (t.length > plainTextLimit) return [{ t: stripAnsi(t), c: null }]
  return colourSegments(t, newColourState())
}

export const newColourState = () => ({ colour: null, bold: false })

// Segments of text that holds no overwritten parts, coloured by its escape
// sequences where it has them and by the highlighter elsewhere. `state` is the
// escape colour in force, carried from one piece of a log to the next.
export function colourSegments(t, state) {
  const segments = []
  const emit = (piece) => {
    if (!piece) return
    if (state.colour !== null) {
      segments.push({ t: piece, c: `a${state.colour}${state.bold ? ' a-bold' : ''}` })
      return
    }
    for (const token of tokenizeOutput(piece)) segments.push({ t: token.t, c: token.k ? `hl-${token.k}` : null })
  }
  const applyColour = (params) => {
    const list = params === '' ? ['0'] : params.split(';')
    for (let i = 0; i < list.length; i++) {
      const head = list[i].split(':')[0]
      const code = head === '' ? 0 : Number(head)
      if (code === 0) {
        state.colour = null
        state.bold = false
      } else if (code === 1) state.bold = true
      else if (code === 22) state.bold = false
      else if (isColourCode(code)) state.colour = code
      else if (code === 39) state.colour = null
      else if (code === 38) state.colour = 37
      if (code === 38 || code === 48) i += extendedColourLength(list, i)
    }
  }

  const pattern = ansiPattern
  pattern.lastIndex = 0
  let last = 0
  let match
  while ((match = pattern.exec(t)) !== null) {
    emit(t.slice(last, match.index))
    if (match[1] !== undefined) applyColour(match[1])
    last = pattern.lastIndex
  }
  emit(t.slice(last))
  return joinPlain(segments)
}

function joinPlain(segments) {
  const joined = []
  for (const segment of segments) {
    const previous = joined[joined.length - 1]
    if (segment.c === null && previous && previous.c === null) previous.t += segment.t
    else joined.push({ ...segment })
  }
  return joined
}
