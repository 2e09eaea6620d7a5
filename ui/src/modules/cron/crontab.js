// A user's crontab as a list of entries, and back. Lines the page did not
// change are written back exactly as they were read.
//
//   { kind: 'other', text }                 kept verbatim
//   { kind: 'env', name, value, orig }      NAME=value
//   { kind: 'job', schedule, command, enabled, label, orig }
import { fieldPattern, fieldSpecs, parseCronValue, scheduleShortcuts, validateSchedule } from './schedule.js'

export const envLinePattern = /^\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*)$/

const SHORTCUT_LINE = /^(@[a-z]+)\s+(.+)$/
const FIVE_FIELD_LINE = /^(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(.+)$/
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

function addJob(entries, job, enabled, text) {
  const taken = takeLabel(entries)
  const label = taken?.label ?? ''
  entries.push({
    kind: 'job',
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
  for (const line of String(text).replaceAll('\r', '').split('\n')) {
    const trimmed = line.trim()
    if (trimmed.startsWith('#')) {
      const job = disabledJob(line)
      if (job) addJob(entries, job, false, line)
      else entries.push({ kind: 'other', text: line })
      continue
    }
    if (!trimmed) {
      entries.push({ kind: 'other', text: line })
      continue
    }
    const env = envLinePattern.exec(line)
    if (env) {
      entries.push({ kind: 'env', name: env[1], value: env[2], orig: { name: env[1], value: env[2], text: line } })
      continue
    }
    const job = parseJobLine(line, false)
    if (job) addJob(entries, job, true, line)
    else entries.push({ kind: 'other', text: line })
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

export const withFinalLineFeed = (text) => (String(text).endsWith('\n') || !text ? String(text) : `${text}\n`)

// What the shell runs: the command up to its first "%" without a backslash
// before it, where "\%" stands for "%". The rest is the job's standard input.
export function displayCommand(command) {
  let out = ''
  for (let i = 0; i < command.length; i++) {
    const char = command[i]
    if (char === '\\' && command[i + 1] === '%') {
      out += '%'
      i++
    } else if (char === '%') break
    else out += char
  }
  return out
}
