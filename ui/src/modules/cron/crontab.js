// A user's crontab as a list of entries, and back. Lines the page did not
// change are written back exactly as they were read.
//
//   { kind: 'other', text }                 kept verbatim
//   { kind: 'env', name, value, orig }      NAME=value
//   { kind: 'job', schedule, command, enabled, label, orig }
//
// A line that ends in a carriage return (a file written on Windows) keeps it
// in its `text` and carries `cr: true`. The daemon drops it from a variable's
// value but passes it to the shell as the command's last character, so a
// job's `command` is shown without it and run with it (`daemonCommand`).
import { fieldPattern, fieldSpecs, parseCronValue, scheduleShortcuts, validateSchedule } from './schedule.js'

export const envLinePattern = /^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*)$/s

// Dot-all: a carriage return inside a command is part of it.
const SHORTCUT_LINE = /^(@[a-z]+)\s+(.+)$/s
const FIVE_FIELD_LINE = /^(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(.+)$/s
const COLUMN_HEADER = /\bm\s+h\s+dom\b/
const LABEL_LIMIT = 120
// A disabled job whose fields do not look like cron fields would read back as
// a plain comment; it is written after this word so that it stays a job.
export const DISABLED_MARK = 'disabled: '

export function parseJobLine(line, strict) {
  const text = line.trim()
  const shortcut = SHORTCUT_LINE.exec(text)
  if (shortcut) return scheduleShortcuts.includes(shortcut[1]) ? { schedule: shortcut[1], command: shortcut[2] } : null
  const match = FIVE_FIELD_LINE.exec(text)
  if (!match) return null
  const fields = match.slice(1, 6)
  if (strict && !fields.every((field) => fieldPattern.test(field))) return null
  return { schedule: fields.join(' '), command: match[6] }
}

const commentBody = (text) => text.trim().replace(/^#+\s?/, '')

function takeLabel(entries) {
  const last = entries[entries.length - 1]
  if (!last || last.kind !== 'other' || !last.text.trim().startsWith('#')) return null
  const label = commentBody(last.text).trim()
  if (!label || COLUMN_HEADER.test(label) || label.length > LABEL_LIMIT) return null
  entries.pop()
  return { label, text: last.text }
}

function addJob(entries, job, enabled, text, cr) {
  const taken = takeLabel(entries)
  const label = taken?.label ?? ''
  entries.push({
    kind: 'job',
    ...(cr && { cr }),
    schedule: job.schedule,
    command: job.command,
    enabled,
    label,
    orig: {
      schedule: job.schedule,
      command: job.command,
      enabled,
      label,
      text: taken ? `${taken.text}\n${text}` : text,
    },
  })
}

// Whether the crontab tool reads each field's start as a value of its field
// (it ignores what trails a value, as in 1-5-7). Words such as "the" or
// "backup" are never read as a minute or an hour.
function toolReads(schedule) {
  if (schedule.startsWith('@')) return true
  return schedule.split(' ').every((field, i) => {
    const start = /^(\*|[A-Za-z0-9]+)/.exec(field)?.[1]
    if (!start) return false
    if (start === '*') return true
    try {
      parseCronValue(start, fieldSpecs[i])
      return true
    } catch {
      return false
    }
  })
}

const disabledLine = (line) => (parseJobLine(line, true) ? `# ${line}` : `# ${DISABLED_MARK}${line}`)

// Only a comment in the exact form the page writes for a disabled job is one:
// "# " and the job, or "# disabled: " and a job whose fields are not plain
// cron fields. Hand-written comments (#0 * * * * x, "# disabled: the old
// backup job because it broke") stay comments.
function disabledJob(line) {
  const body = line.startsWith(`# ${DISABLED_MARK}`) ? line.slice(2 + DISABLED_MARK.length) : line.slice(2)
  const job = line.startsWith('# ') ? parseJobLine(body, false) : null
  if (!job || !toolReads(job.schedule)) return null
  return disabledLine(`${job.schedule} ${job.command}`) === line ? job : null
}

export function parseCrontab(text) {
  const entries = []
  for (const raw of String(text).split('\n')) {
    const cr = raw.endsWith('\r')
    const line = cr ? raw.slice(0, -1) : raw
    const other = () => entries.push({ kind: 'other', text: raw, ...(cr && { cr }) })
    const trimmed = line.trim()
    if (trimmed.startsWith('#')) {
      const job = disabledJob(line)
      if (job) addJob(entries, job, false, raw, cr)
      else other()
      continue
    }
    if (!trimmed) {
      other()
      continue
    }
    const env = envLinePattern.exec(line)
    if (env) {
      const value = env[2]
      entries.push({ kind: 'env', name: env[1], value, ...(cr && { cr }), orig: { name: env[1], value, text: raw } })
      continue
    }
    const job = parseJobLine(line, false)
    if (job) addJob(entries, job, true, raw, cr)
    else other()
  }
  while (entries.length && entries[entries.length - 1].kind === 'other' && !entries.at(-1).text.trim()) entries.pop()
  return entries
}

const unchanged = (job) =>
  job.orig &&
  job.orig.schedule === job.schedule &&
  job.orig.command === job.command &&
  job.orig.enabled === job.enabled &&
  job.orig.label === job.label

const oneLine = (text) => String(text).replace(/\n/g, ' ')

function jobLines(job) {
  if (unchanged(job)) return job.orig.text
  const out = []
  if (String(job.label ?? '').trim()) out.push(`# ${oneLine(job.label.trim())}`)
  const line = `${job.schedule} ${oneLine(job.command)}`
  out.push(job.enabled ? line : disabledLine(line))
  return out.join('\n')
}

export function serializeCrontab(entries) {
  const lines = entries.map((entry) => {
    if (entry.kind === 'other') return entry.text
    if (entry.kind === 'env') {
      const { orig } = entry
      return orig && orig.name === entry.name && orig.value === entry.value ? orig.text : `${entry.name}=${entry.value}`
    }
    return jobLines(entry)
  })
  return lines.join('\n') + '\n'
}

// The first reason the crontab tool would refuse this text as a whole, or ''.
// Its line numbers count from 1.
export function validateCrontab(text) {
  const source = String(text)
  if (source && !source.endsWith('\n')) return 'The crontab must end with a line feed'
  const lines = source.replaceAll('\r', '').split('\n')
  for (let i = 0; i < lines.length; i++) {
    const trimmed = lines[i].trim()
    if (!trimmed || trimmed.startsWith('#') || /^[^\s=]+\s*=/.test(trimmed)) continue
    const job = parseJobLine(trimmed, false)
    let problem = job ? validateSchedule(job.schedule) : `"${trimmed}" is not a job, a variable or a comment`
    if (!job && trimmed.startsWith('@')) problem = validateSchedule(trimmed.split(/\s+/)[0]) || problem
    if (problem) return `Line ${i + 1}: ${problem}`
  }
  return ''
}

// The numbers (from 1) of the lines that end in a carriage return.
export function carriageReturnLines(text) {
  const found = []
  String(text)
    .split('\n')
    .forEach((line, i) => line.endsWith('\r') && found.push(i + 1))
  return found
}

// The text with the carriage returns at line ends taken off; nothing else
// changes.
export const withoutCarriageReturns = (text) => String(text).replace(/\r+$/gm, '')

// What the daemon hands to the shell for a job, before it splits off the
// standard input at "%": the command with the line's carriage return.
export const daemonCommand = (job) => (job.cr ? `${job.command}\r` : job.command)

export const withFinalLineFeed = (text) => (String(text).endsWith('\n') || !text ? String(text) : `${text}\n`)

// A job's command as the daemon splits it: the part the shell runs, up to the
// first "%" with no backslash before it ("\%" there stands for "%", other
// backslashes stay), and the job's standard input after it, where each "%"
// is a line feed and "\%" a "%". `input` is null when there is no such "%"
// (the job then reads an empty input).
export function splitCommand(command) {
  let run = ''
  let escaped = false
  let at = 0
  for (; at < command.length; at++) {
    const char = command[at]
    if (escaped) {
      run = char === '%' ? `${run.slice(0, -1)}%` : run + char
      escaped = false
    } else if (char === '%') break
    else {
      escaped = char === '\\'
      run += char
    }
  }
  if (at >= command.length) return { run, input: null }
  let input = ''
  escaped = false
  for (let char of command.slice(at + 1)) {
    if (escaped && char !== '%') input += '\\'
    else if (!escaped && char === '%') char = '\n'
    escaped = char === '\\'
    if (!escaped) input += char
  }
  if (escaped) input += '\\'
  return { run, input }
}

// What the shell runs of a command.
export const displayCommand = (command) => splitCommand(command).run
