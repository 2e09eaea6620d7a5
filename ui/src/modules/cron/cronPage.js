// The cron page's changes to a list of entries, and what it shows of a job.
// Every change answers a new list; the page installs it and keeps the old one
// when the install fails.
import { describeSchedule, nextRun, nextRuns, validateSchedule } from './schedule.js'
import { serverTimeText } from './serverTime.js'

export const NEW_JOB = { index: -1, label: '', schedule: '0 * * * *', command: '', enabled: true }
export const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/
export const EMPTY_CRONTAB_TEXT = '# m h dom mon dow command\n'

export const jobOf = (editor) => ({
  kind: 'job',
  label: editor.label.trim(),
  schedule: editor.schedule.trim().replace(/\s+/g, ' '),
  command: editor.command.trim(),
  enabled: editor.enabled,
})

// A job keeps its `orig`, so that it is written as read when nothing changed.
export function savedJob(entries, editor) {
  const job = jobOf(editor)
  if (editor.index < 0) return [...entries, job]
  return entries.map((entry, i) => (i === editor.index ? { ...entry, ...job } : entry))
}

export const toggledJob = (entries, index) =>
  entries.map((entry, i) => (i === index ? { ...entry, enabled: !entry.enabled } : entry))

export const withoutEntry = (entries, index) => entries.filter((_, i) => i !== index)

// An edited variable stays where it is; a new one goes before the first job.
export function savedVariable(entries, index, name, value) {
  if (index >= 0) return entries.map((entry, i) => (i === index ? { ...entry, name, value } : entry))
  const firstJob = entries.findIndex((entry) => entry.kind === 'job')
  const at = firstJob < 0 ? entries.length : firstJob
  return [...entries.slice(0, at), { kind: 'env', name, value }, ...entries.slice(at)]
}

export function nextRunText(job, zone, now = new Date()) {
  if (!job.enabled) return '—'
  if (job.schedule.trim() === '@reboot') return 'at boot'
  const run = nextRun(job.schedule, zone, now)
  return run ? serverTimeText(run, zone, now) : '—'
}

// Under the editor's schedule: the error, or the reading and the next runs.
export function schedulePreview(schedule, zone, timeZone, now = new Date()) {
  const error = validateSchedule(schedule)
  if (error) return { error, text: '' }
  const runs = nextRuns(schedule, zone, 3, now).map((run) => serverTimeText(run, zone, now))
  const next = runs.length ? `. Next runs: ${runs.join(', ')} (${timeZone})` : ''
  return { error: '', description: describeSchedule(schedule), next }
}
