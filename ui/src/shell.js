// Shell text by construction. Every value that reaches a command line goes
// through the `sh` template: it is quoted unless it is itself shell text made
// here (a nested sh`` or one of the validated unquoted forms below), so an
// unquoted insertion can be found by reading for `unquoted.`.
//
//   sh`systemctl ${unquoted.keyword(action, SERVICE_ACTIONS)} ${unit}`
//   sh`kill -${unquoted.int(signal, { min: 1, max: 64 })} ${pids}`   // an array is joined
//
// The literal parts stand as written in JavaScript (a template's usual escapes
// apply: write \${VAR} for the shell's own ${VAR}).

export class ShellText {
  constructor(text) {
    this.text = text
  }
  toString() {
    return this.text
  }
  toJSON() {
    return this.text
  }
  get length() {
    return this.text.length
  }
}

export function shellQuote(value) {
  return "'" + String(value).replaceAll("'", "'\\''") + "'"
}

export function shellJoin(list) {
  return list.map(shellQuote).join(' ')
}

function insertion(value) {
  if (value instanceof ShellText) return value.text
  if (Array.isArray(value)) return value.map(insertion).join(' ')
  if (value === undefined || value === null) throw new TypeError('sh: a missing value cannot go on a command line')
  return shellQuote(value)
}

export function sh(strings, ...values) {
  let text = strings[0]
  for (let i = 0; i < values.length; i++) text += insertion(values[i]) + strings[i + 1]
  return new ShellText(text)
}

// Joins shell texts (or quoted values) with a separator of shell text, such as
// '\n', ' && ' or ' | '. The separator is taken as written; it is never a value.
sh.join = (parts, separator = '\n') => new ShellText(parts.map(insertion).join(separator))

// A script written out in full by this program, with no value in it.
sh.script = (text) => {
  if (typeof text !== 'string') throw new TypeError('sh.script takes a constant text')
  return new ShellText(text)
}

// Values that must go in unquoted, each checked before it is let through.
export const unquoted = {
  int(value, { min = -Infinity, max = Infinity } = {}) {
    const number = typeof value === 'string' && /^-?\d+$/.test(value.trim()) ? Number(value.trim()) : value
    if (!Number.isSafeInteger(number) || number < min || number > max) {
      throw new RangeError(`sh: ${JSON.stringify(value)} is not a whole number from ${min} to ${max}`)
    }
    return new ShellText(String(number))
  },
  keyword(value, allowed) {
    if (!allowed.includes(value))
      throw new RangeError(`sh: ${JSON.stringify(value)} is not one of ${allowed.join(', ')}`)
    return new ShellText(value)
  },
  // A word from a fixed character set, such as a package name or a time zone:
  // nothing in it can be read by the shell as anything but the word itself.
  word(value, pattern = /^[A-Za-z0-9][A-Za-z0-9._+:@/-]*$/) {
    if (typeof value !== 'string' || !pattern.test(value) || /^-/.test(value)) {
      throw new RangeError(`sh: ${JSON.stringify(value)} is not a plain word`)
    }
    return new ShellText(value)
  },
}

// Splits a list of words into commands of bounded length: each command is
// `prefix` followed by as many quoted words as fit below `limit` bytes. A
// command line of a few hundred kilobytes resets some servers' connections.
export const COMMAND_BYTE_LIMIT = 64 * 1024

export function batchedCommands(prefix, words, { limit = COMMAND_BYTE_LIMIT, suffix = sh`` } = {}) {
  const encoder = new TextEncoder()
  const head = insertion(prefix)
  const tail = insertion(suffix)
  const fixed = encoder.encode(head).length + encoder.encode(tail).length
  const commands = []
  let current = []
  let size = fixed
  for (const word of words) {
    const quoted = insertion(word)
    const length = encoder.encode(quoted).length + 1
    if (current.length && size + length > limit) {
      commands.push(new ShellText(`${head} ${current.join(' ')}${tail}`))
      current = []
      size = fixed
    }
    current.push(quoted)
    size += length
  }
  if (current.length) commands.push(new ShellText(`${head} ${current.join(' ')}${tail}`))
  return commands
}
